// Boost.URL's compiled part, built into travik instead of linked from libboost_url.a.
// One of its sources includes <iostream> without using it; in the static executable that
// include's initialiser brings in every locale facet of libstdc++ (about half a MiB)
// although travik never touches a stream. The guard below makes that include empty.
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
