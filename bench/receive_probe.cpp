// receive_probe: what receiving one upload into a file and hashing it costs in CPU, by
// two ways of moving the bytes, without the HTTP and multipart layers around them.
//
//   receive_probe copy|splice PORT FILE
//
// Accepts one connection on 127.0.0.1:PORT, stores everything it sends in FILE while
// computing its SHA-256, and prints the bytes, the process's CPU seconds (user +
// system) from accept to the digest, and the digest's first bytes:
//   copy    recv(2) into a 256 KiB buffer, write(2) it, hash it from the buffer (the
//           service's path, with the digest in line);
//   splice  splice(2) socket -> pipe -> file, so no copy out of the socket into user
//           memory, then hash the file's pages through read-only 4 MiB mappings.
// bench/receive_probe.sh drives it with a 1 GiB file.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Hashes [from, to) of `fd` through read-only mappings of at most `window` bytes.
void hashMapped(EVP_MD_CTX* ctx, int fd, off_t from, off_t to, size_t window) {
  while (from < to) {
    const auto len = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(window), to - from));
    void* pages = ::mmap(nullptr, len, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, from);
    if (pages == MAP_FAILED) die("mmap");
    EVP_DigestUpdate(ctx, pages, len);
    ::munmap(pages, len);
    from += static_cast<off_t>(len);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s copy|splice PORT FILE\n", argv[0]);
    return 2;
  }
  const std::string_view mode = argv[1];
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(listener, 1) != 0) die("listen");
  const int sock = ::accept(listener, nullptr, nullptr);
  if (sock < 0) die("accept");

  const double start = cpuSeconds();
  const int fd = ::open(argv[3], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  off_t total = 0;
  if (mode == "copy") {
    std::vector<char> buf(size_t{256} << 10);
    for (;;) {
      const ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
      if (n < 0) die("recv");
      if (n == 0) break;
      if (::write(fd, buf.data(), static_cast<size_t>(n)) != n) die("write");
      EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
      total += n;
    }
  } else if (mode == "splice") {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) die("pipe2");
    ::fcntl(pipeFds[0], F_SETPIPE_SZ, 1 << 20);
    constexpr size_t kWindow = size_t{4} << 20;
    off_t hashed = 0;
    for (;;) {
      const ssize_t n = ::splice(sock, nullptr, pipeFds[1], nullptr, size_t{1} << 20, SPLICE_F_MOVE);
      if (n < 0) die("splice from the socket");
      if (n == 0) break;
      for (ssize_t left = n; left > 0;) {
        const ssize_t m = ::splice(pipeFds[0], nullptr, fd, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
        if (m <= 0) die("splice into the file");
        left -= m;
      }
      total += n;
      if (total - hashed >= static_cast<off_t>(kWindow)) {
        const off_t upTo = total - total % static_cast<off_t>(kWindow);
        hashMapped(ctx, fd, hashed, upTo, kWindow);
        hashed = upTo;
      }
    }
    hashMapped(ctx, fd, hashed, total, kWindow);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  EVP_DigestFinal_ex(ctx, digest, &digestLen);
  std::printf("%s bytes=%lld cpu_s=%.2f sha256=%02x%02x%02x%02x...\n", argv[1], static_cast<long long>(total),
              cpuSeconds() - start, digest[0], digest[1], digest[2], digest[3]);
  EVP_MD_CTX_free(ctx);
  return 0;
}
