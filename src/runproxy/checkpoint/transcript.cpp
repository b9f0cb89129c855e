#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <charconv>
#include <memory>

#include "base/json.h"
#include "base/json_writer.h"
#include "runproxy/checkpoint/client.h"

namespace travik::runproxy::checkpoint {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The digest as 64 lower-case hex digits.
std::string hexDigest(EVP_MD_CTX* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md, digest, &length);
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// The seq, kind and payload of an event's compact JSON as encodeJSON writes it
// ({"seq":N,"kind":"...","payload":...,"createdAt":"..."}); false for any other text.
bool splitEventText(std::string_view text, std::string_view& seq, std::string& kind,
                    std::string_view& payload) {
  constexpr std::string_view kSeq = "{\"seq\":";
  constexpr std::string_view kKind = ",\"kind\":";
  constexpr std::string_view kPayload = ",\"payload\":";
  constexpr std::string_view kCreated = ",\"createdAt\":";
  if (!text.starts_with(kSeq)) return false;
  std::size_t at = kSeq.size();
  const std::size_t seqEnd = text.find(',', at);
  if (seqEnd == std::string_view::npos) return false;
  seq = text.substr(at, seqEnd - at);
  at = seqEnd;
  if (text.substr(at, kKind.size()) != kKind) return false;
  at += kKind.size();
  // The kind's string, to its closing quote (escapes skipped), decoded.
  std::size_t end = at + 1;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  if (end >= text.size()) return false;
  auto decoded = base::json::parseStrict(text.substr(at, end + 1 - at));
  if (!decoded.ok() || !decoded->is_string()) return false;
  kind = std::string(decoded->get_string());
  at = end + 1;
  if (text.substr(at, kPayload.size()) != kPayload) return false;
  at += kPayload.size();
  const std::size_t created = text.rfind(kCreated);
  if (created == std::string_view::npos || created < at) return false;
  payload = text.substr(at, created - at);
  return true;
}

}  // namespace

std::string TranscriptHashOfTexts(const std::vector<std::string_view>& texts) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::string line;
  std::string kind;
  for (std::string_view text : texts) {
    std::string_view seq, payload;
    if (!splitEventText(text, seq, kind, payload)) continue;
    line.append(seq);
    line += ':';
    line += kind;
    line += ':';
    line.append(payload);
    line += '\n';
    if (line.size() >= (64 << 10)) {
      EVP_DigestUpdate(md.get(), line.data(), line.size());
      line.clear();
    }
  }
  EVP_DigestUpdate(md.get(), line.data(), line.size());
  return hexDigest(md.get());
}

std::string TranscriptHash(const std::vector<NormalizedEvent>& events) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  // The lines are gathered into one buffer and hashed in large pieces: one digest
  // update per event would cost more than the hashing itself. The payloads are written
  // as elements of one array, so the writer's buffer is reused instead of taking a
  // string per event; each element's text is the payload's compact encoding.
  base::json::Writer w;
  w.beginArray();
  std::string line;
  for (const NormalizedEvent& e : events) {
    char seq[24];
    auto [end, ec] = std::to_chars(seq, seq + sizeof seq, e.Seq);
    (void)ec;
    line.append(seq, end);
    line += ':';
    line += e.Kind;
    line += ':';
    if (!e.Payload) {
      line += "null";
    } else {
      const size_t before = w.view().size();
      w.value(*e.Payload);
      if (w.ok()) {
        std::string_view text = w.view().substr(before);
        if (!text.empty() && text.front() == ',') text.remove_prefix(1);
        line += text;
      }
      if (!w.ok() || w.view().size() >= (64 << 10)) {
        (void)w.take();  // also clears a failure
        w.beginArray();
      }
    }
    line += '\n';
    if (line.size() >= (64 << 10)) {
      EVP_DigestUpdate(md.get(), line.data(), line.size());
      line.clear();
    }
  }
  EVP_DigestUpdate(md.get(), line.data(), line.size());
  return hexDigest(md.get());
}

std::string newUUIDv4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // OpenSSL's generator seeds from the kernel; asking the kernel directly is the
    // same source.
    size_t got = 0;
    while (got < sizeof b) {
      ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
  return out;
}

}  // namespace travik::runproxy::checkpoint
