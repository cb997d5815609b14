/* The machine's floor: a server that speaks velqo's framing (an 8-byte
 * big-endian length, then the payload) and sends every frame back as it
 * came, one thread per connection, with no decoding at all.  Frames that
 * arrive together go back in one write.
 *
 *     echo PORT [PARENT_PID]     listens on 127.0.0.1:PORT until killed
 *
 * It ends itself when its parent (PARENT_PID if given) dies, and after an
 * hour in any case, so that a benchmark that was killed leaves nothing
 * behind.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

enum { HEADER = 8, START_SIZE = 64 * 1024, LIFETIME_SECONDS = 3600 };
static const uint64_t MAX_FRAME = 1ull << 30;

static uint64_t frame_length(const unsigned char *p) {
    uint64_t n = 0;
    for (int i = 0; i < HEADER; i++) n = (n << 8) | p[i];
    return n;
}

static int write_all(int fd, const unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

static void *serve_connection(void *arg) {
    int fd = (int)(intptr_t)arg;
    size_t size = START_SIZE, used = 0;
    unsigned char *buf = malloc(size);
    while (buf) {
        ssize_t k = read(fd, buf + used, size - used);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        used += (size_t)k;
        /* The complete frames at the front of the buffer go back at once. */
        size_t end = 0;
        uint64_t need = 0;
        while (used - end >= HEADER) {
            uint64_t length = frame_length(buf + end);
            if (length > MAX_FRAME) goto done;
            need = HEADER + length;
            if (used - end < need) break;
            end += need;
            need = 0;
        }
        if (end > 0 && write_all(fd, buf, end) < 0) break;
        memmove(buf, buf + end, used - end);
        used -= end;
        if (need > size) {
            unsigned char *bigger = realloc(buf, need);
            if (!bigger) break;
            buf = bigger;
            size = need;
        } else if (used == size) {
            /* A header split at the end of a full buffer: keep reading. */
            unsigned char *bigger = realloc(buf, size * 2);
            if (!bigger) break;
            buf = bigger;
            size *= 2;
        }
    }
done:
    free(buf);
    close(fd);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s PORT [PARENT_PID]\n", argv[0]);
        return 2;
    }
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (argc == 3 && getppid() != (pid_t)atoi(argv[2])) return 0; /* gone already */
    signal(SIGPIPE, SIG_IGN);
    alarm(LIFETIME_SECONDS);

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr *)&addr, sizeof addr) < 0 || listen(listener, 512) < 0) {
        perror("echo: bind/listen");
        return 1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                usleep(10000);
                continue;
            }
            perror("echo: accept");
            return 1;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pthread_t thread;
        if (pthread_create(&thread, &attr, serve_connection, (void *)(intptr_t)fd) != 0) close(fd);
    }
}
