/* Loaded into every process of a window check (LD_PRELOAD, by with_xvfb.sh): a name that
 * would need a DNS query or resolves off this machine, and a connection to anything but
 * loopback, are refused (as an unknown name, an unreachable network) and written, one line
 * each, to the file $MURVELLE_NET_GUARD_LOG. The harness fails the check when the file is not
 * empty, so no check reaches outside the machine, not even by a DNS query. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static void note(const char* what, const char* detail) {
  const char* path = getenv("MURVELLE_NET_GUARD_LOG");
  if (!path || !*path) return;
  char line[512];
  int n = snprintf(line, sizeof line, "%s %s (pid %d)\n", what, detail, (int)getpid());
  if (n <= 0) return;
  if ((size_t)n >= sizeof line) n = (int)sizeof line - 1;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t written = write(fd, line, (size_t)n);
  (void)written;
  close(fd);
}

static int is_loopback(const struct sockaddr* address) {
  if (!address) return 1;
  if (address->sa_family == AF_INET) {
    const struct sockaddr_in* in = (const struct sockaddr_in*)address;
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const struct sockaddr_in6* in6 = (const struct sockaddr_in6*)address;
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return 1;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return 1; /* Unix sockets and the like stay on the machine */
}

static int is_local_name(const char* name) {
  return strcasecmp(name, "localhost") == 0 || strcasecmp(name, "localhost.localdomain") == 0 ||
         strcasecmp(name, "ip6-localhost") == 0;
}

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
typedef int (*connect_fn)(int, const struct sockaddr*, socklen_t);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  static getaddrinfo_fn real;
  if (!real) real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  if (!node || is_local_name(node)) return real(node, service, hints, res);
  /* Only numeric addresses are looked up: a name could send a DNS query. */
  struct addrinfo numeric = {0};
  if (hints) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  const int rc = real(node, service, &numeric, res);
  if (rc != 0) {
    note("resolve", node);
    return EAI_NONAME;
  }
  int outside = 0;
  for (const struct addrinfo* ai = *res; ai; ai = ai->ai_next) outside |= !is_loopback(ai->ai_addr);
  if (!outside) return 0;
  freeaddrinfo(*res);
  *res = NULL;
  note("resolve", node);
  return EAI_NONAME;
}

int connect(int fd, const struct sockaddr* address, socklen_t length) {
  static connect_fn real;
  if (!real) real = (connect_fn)dlsym(RTLD_NEXT, "connect");
  if (!is_loopback(address)) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address->sa_family == AF_INET)
      inet_ntop(AF_INET, &((const struct sockaddr_in*)address)->sin_addr, text, sizeof text);
    else
      inet_ntop(AF_INET6, &((const struct sockaddr_in6*)address)->sin6_addr, text, sizeof text);
    note("connect", text);
    errno = ENETUNREACH;
    return -1;
  }
  return real(fd, address, length);
}
