// The floor for the browser terminal's benchmarks: the least a server can do to carry a
// shell over WebSocket. One connection at a time, bash on a pseudo-terminal, a poll loop
// over the two descriptors, each batch of terminal output written as one binary frame with
// a single writev. No event loop, no allocation per message, no back-pressure bookkeeping.
// Whatever the benchmark client measures against it is the machine's and the client's
// share; what `travik tty` adds on top of it is the server's.
//
//   tty_floor_server PORT [GATHER]
//
// Listens on 127.0.0.1:PORT. GET /healthz answers 200; any other GET with a WebSocket key
// is upgraded and gets a shell ($SHELL, else bash). Output is read until GATHER bytes
// (default 4096) are in hand or the terminal is empty, as `travik tty` gathers it. Input
// frames go to the shell as they are (no resize messages). Not a server to expose: it
// binds loopback only and trusts its client.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMaxInputFrame = 1 << 20;

bool readExactly(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    while (count > 0 && static_cast<std::size_t>(n) >= iov->iov_len) {
      n -= static_cast<ssize_t>(iov->iov_len);
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + n;
      iov->iov_len -= static_cast<std::size_t>(n);
    }
  }
  return true;
}

bool writeAll(int fd, const std::string& text) {
  iovec iov{const_cast<char*>(text.data()), text.size()};
  return writeAll(fd, &iov, 1);
}

// The request head, or "" when the peer closed or sent more than 16 KiB of it.
std::string readRequestHead(int fd) {
  std::string head;
  char chunk[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 16384) return "";
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    head.append(chunk, static_cast<std::size_t>(n));
  }
  return head;
}

std::string headerValue(const std::string& head, const char* name) {
  const std::size_t nameLength = std::strlen(name);
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) break;
    if (end - start > nameLength && head[start + nameLength] == ':' &&
        strncasecmp(head.data() + start, name, nameLength) == 0) {
      std::size_t v = start + nameLength + 1;
      while (v < end && head[v] == ' ') ++v;
      return head.substr(v, end - v);
    }
    at = end;
  }
  return "";
}

std::string acceptKey(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  char encoded[64];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), digest, SHA_DIGEST_LENGTH);
  return encoded;
}

pid_t startShell(int* master) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  const pid_t pid = forkpty(master, nullptr, nullptr, &size);
  if (pid == 0) {
    const char* shell = std::getenv("SHELL");
    if (shell == nullptr || *shell == '\0') shell = "bash";
    setenv("TERM", "xterm-256color", 1);
    execlp(shell, shell, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Reads one client frame into `payload`; false when the connection should end.
bool readFrame(int socket, std::vector<char>& payload, int* opcode) {
  unsigned char head[2];
  if (!readExactly(socket, head, 2)) return false;
  *opcode = head[0] & 0x0f;
  std::uint64_t length = head[1] & 0x7f;
  if (length == 126) {
    unsigned char ext[2];
    if (!readExactly(socket, ext, 2)) return false;
    length = (std::uint64_t{ext[0]} << 8) | ext[1];
  } else if (length == 127) {
    unsigned char ext[8];
    if (!readExactly(socket, ext, 8)) return false;
    length = 0;
    for (unsigned char byte : ext) length = (length << 8) | byte;
  }
  if (length > kMaxInputFrame || (head[1] & 0x80) == 0) return false;  // clients must mask
  unsigned char mask[4];
  if (!readExactly(socket, mask, 4)) return false;
  payload.resize(length);
  if (!readExactly(socket, payload.data(), length)) return false;
  for (std::size_t i = 0; i < length; ++i) payload[i] ^= static_cast<char>(mask[i & 3]);
  return true;
}

bool writeToTerminal(int master, const std::vector<char>& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(master, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd room{master, POLLOUT, 0};
      ::poll(&room, 1, 1000);
    } else {
      return false;
    }
  }
  return true;
}

void serveShell(int socket, std::size_t gather) {
  int master = -1;
  const pid_t shell = startShell(&master);
  if (shell < 0) return;
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  std::vector<char> output(gather > 65536 ? gather : 65536);
  std::vector<char> input;
  pollfd fds[2] = {{master, POLLIN, 0}, {socket, POLLIN, 0}};
  for (bool open = true; open;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      char* const data = output.data();
      const std::size_t room = output.size();
      std::size_t have = 0;
      bool ended = false;
      while (have < gather) {
        const ssize_t n = ::read(master, data + have, room - have);
        if (n > 0) {
          have += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          ended = n == 0 || errno != EAGAIN;
          break;
        }
      }
      if (have > 0) {
        unsigned char header[10];
        std::size_t headerLength = 2;
        header[0] = 0x82;  // FIN, binary
        if (have < 126) {
          header[1] = static_cast<unsigned char>(have);
        } else if (have < 65536) {
          header[1] = 126;
          header[2] = static_cast<unsigned char>(have >> 8);
          header[3] = static_cast<unsigned char>(have);
          headerLength = 4;
        } else {
          header[1] = 127;
          for (int i = 0; i < 8; ++i)
            header[2 + i] = static_cast<unsigned char>(std::uint64_t{have} >> (56 - 8 * i));
          headerLength = 10;
        }
        iovec iov[2] = {{header, headerLength}, {data, have}};
        if (!writeAll(socket, iov, 2)) open = false;
      }
      if (ended) open = false;
    }
    if (open && fds[1].revents != 0) {
      int opcode = 0;
      if (!readFrame(socket, input, &opcode) || opcode == 0x8) {
        open = false;
      } else if (opcode <= 0x2 && !writeToTerminal(master, input)) {
        open = false;
      }
    }
  }
  ::close(master);
  ::kill(-shell, SIGKILL);
  ::kill(shell, SIGKILL);
  while (::waitpid(shell, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tty_floor_server PORT [GATHER]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const long gather = argc > 2 ? std::atol(argv[2]) : 4096;
  if (port <= 0 || port > 65535 || gather <= 0 || gather > (1 << 20)) {
    std::fprintf(stderr, "tty_floor_server: bad PORT or GATHER\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("tty_floor_server: listen");
    return 1;
  }
  for (;;) {
    const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string head = readRequestHead(socket);
    const std::string key = headerValue(head, "Sec-WebSocket-Key");
    if (head.rfind("GET /healthz ", 0) == 0) {
      writeAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    } else if (head.rfind("GET ", 0) == 0 && !key.empty()) {
      if (writeAll(socket,
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " +
                       acceptKey(key) + "\r\n\r\n")) {
        serveShell(socket, static_cast<std::size_t>(gather));
      }
    } else if (!head.empty()) {
      writeAll(socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    ::close(socket);
  }
}
