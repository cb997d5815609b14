/* A load generator for servers that speak velqo's framing (an 8-byte
 * big-endian length, then the payload).  It sends a request frame made
 * beforehand (by Python: a pickled message) over and over, reads the reply
 * frames and times each call, so that what a run measures is the server's
 * cost, not a client's.
 *
 *     loadgen -p PORT -f REQUEST [-e REPLY] [-c CONNECTIONS] [-d DEPTH]
 *             [-t SECONDS] [-n CALLS] [-r] [-s] [-H 127.0.0.1|::1]
 *
 *   -f  a file holding one complete request frame, header included
 *   -e  a file holding the reply frame expected for it; replies that differ
 *       are counted as "bad"
 *   -c  connections, each served by a thread of its own (default 1)
 *   -d  requests in flight on each connection (default 1)
 *   -t  stop sending after this many seconds (default 1)
 *   -n  calls in all, shared out over the connections (default 10^6)
 *   -r  a new connection for every call: connect, send, read, close
 *   -s  once connected, print "ready" and wait for a line on standard input
 *       before starting the clock (so that a caller can read the server's
 *       CPU time at the start)
 *
 * The connections are made one after the other, each with a first call that
 * is not counted, before the clock starts.  At the end it prints one line of
 * JSON: calls, elapsed seconds, p50 and p99 latency in microseconds, the
 * fewest and the most calls that one connection made (a server that lets
 * some connections wait shows there), errors, bad replies and the bytes
 * each way.  Only loopback addresses are
 * accepted.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum { HEADER = 8, READ_CHUNK = 256 * 1024, MAX_DEPTH = 4096, IO_TIMEOUT_SECONDS = 10 };
static const uint64_t MAX_REPLY = 1ull << 30;

static struct {
    struct sockaddr_storage addr;
    socklen_t addr_len;
    unsigned char *request;     /* DEPTH copies of the request frame */
    size_t request_len;
    unsigned char *expected;    /* the expected reply frame, or NULL */
    size_t expected_len;
    int depth;
    int reconnect;
    uint64_t deadline_ns;
    pthread_barrier_t start;
} cfg;

struct worker {
    pthread_t thread;
    uint64_t quota;             /* calls this connection may make */
    int fd;
    uint64_t *latencies;        /* ns, one per completed call */
    uint64_t calls, errors, bad, sent_bytes, received_bytes;
    uint64_t end_ns;
    unsigned char *buf;         /* received bytes not yet consumed */
    size_t buf_size, buf_start, buf_end;
};

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static int open_connection(void) {
    int fd = socket(cfg.addr.ss_family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    struct timeval tv = {.tv_sec = IO_TIMEOUT_SECONDS};
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (struct sockaddr *)&cfg.addr, cfg.addr_len) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int write_all(struct worker *w, const unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t k = write(w->fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return -1;
        p += k;
        n -= (size_t)k;
        w->sent_bytes += (uint64_t)k;
    }
    return 0;
}

/* Makes sure that `need` received bytes are in the buffer, reading as much
 * as the socket has; returns -1 on an error, end of stream or time-out. */
static int fill(struct worker *w, size_t need) {
    if (w->buf_end - w->buf_start >= need) return 0;
    if (w->buf_start > 0) {
        memmove(w->buf, w->buf + w->buf_start, w->buf_end - w->buf_start);
        w->buf_end -= w->buf_start;
        w->buf_start = 0;
    }
    if (need > w->buf_size) {
        size_t size = need > READ_CHUNK ? need : READ_CHUNK;
        unsigned char *bigger = realloc(w->buf, size);
        if (!bigger) return -1;
        w->buf = bigger;
        w->buf_size = size;
    }
    while (w->buf_end < need) {
        ssize_t k = read(w->fd, w->buf + w->buf_end, w->buf_size - w->buf_end);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return -1;
        w->buf_end += (size_t)k;
        w->received_bytes += (uint64_t)k;
    }
    return 0;
}

/* Reads one reply frame and checks it against the expected one. */
static int read_reply(struct worker *w) {
    if (fill(w, HEADER) < 0) return -1;
    uint64_t length = 0;
    for (int i = 0; i < HEADER; i++) length = (length << 8) | w->buf[w->buf_start + i];
    if (length > MAX_REPLY) return -1;
    size_t frame = HEADER + (size_t)length;
    if (fill(w, frame) < 0) return -1;
    if (cfg.expected &&
        (frame != cfg.expected_len || memcmp(w->buf + w->buf_start, cfg.expected, frame) != 0))
        w->bad++;
    w->buf_start += frame;
    return 0;
}

static int reply_buffered(struct worker *w) {
    size_t have = w->buf_end - w->buf_start;
    if (have < HEADER) return 0;
    uint64_t length = 0;
    for (int i = 0; i < HEADER; i++) length = (length << 8) | w->buf[w->buf_start + i];
    return length <= MAX_REPLY && have >= HEADER + length;
}

static int grow_latencies(struct worker *w, uint64_t *capacity) {
    if (w->calls < *capacity) return 0;
    uint64_t more = *capacity ? *capacity * 2 : 4096;
    if (more > w->quota) more = w->quota;
    uint64_t *bigger = realloc(w->latencies, more * sizeof *bigger);
    if (!bigger) return -1;
    w->latencies = bigger;
    *capacity = more;
    return 0;
}

/* One connection, up to DEPTH requests in flight: replies come back in
 * order, so the send times wait in a ring.  Replies already read together
 * are answered with one write of as many new requests. */
static void run_persistent(struct worker *w) {
    uint64_t sent_at[MAX_DEPTH];
    uint64_t capacity = 0, sent = 0, in_flight = 0, head = 0;
    for (;;) {
        uint64_t now = now_ns();
        uint64_t room = (uint64_t)cfg.depth - in_flight;
        if (room > w->quota - sent) room = w->quota - sent;
        if (now >= cfg.deadline_ns) room = 0;
        if (room > 0) {
            for (uint64_t i = 0; i < room; i++) sent_at[(head + in_flight + i) % cfg.depth] = now;
            if (write_all(w, cfg.request, room * cfg.request_len) < 0) goto failed;
            sent += room;
            in_flight += room;
        }
        if (in_flight == 0) break;
        do {
            if (read_reply(w) < 0 || grow_latencies(w, &capacity) < 0) goto failed;
            uint64_t done = now_ns();
            w->latencies[w->calls++] = done - sent_at[head];
            head = (head + 1) % cfg.depth;
            in_flight--;
        } while (in_flight > 0 && reply_buffered(w));
    }
    return;
failed:
    w->errors++;
}

static void run_reconnecting(struct worker *w) {
    uint64_t capacity = 0;
    while (w->calls < w->quota && now_ns() < cfg.deadline_ns) {
        uint64_t start = now_ns();
        w->fd = open_connection();
        int ok = w->fd >= 0 && write_all(w, cfg.request, cfg.request_len) == 0 && read_reply(w) == 0;
        if (w->fd >= 0) close(w->fd);
        w->fd = -1;
        w->buf_start = w->buf_end = 0;
        if (!ok || grow_latencies(w, &capacity) < 0) {
            w->errors++;
            return;
        }
        w->latencies[w->calls++] = now_ns() - start;
    }
}

static void *work(void *arg) {
    struct worker *w = arg;
    pthread_barrier_wait(&cfg.start);
    if (w->quota > 0 && !w->errors) {
        if (cfg.reconnect)
            run_reconnecting(w);
        else
            run_persistent(w);
    }
    w->end_ns = now_ns();
    if (w->fd >= 0) close(w->fd);
    return NULL;
}

static unsigned char *read_file(const char *path, size_t *len) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    unsigned char *data = NULL;
    size_t size = 0, used = 0;
    for (;;) {
        if (used == size) {
            size = size ? size * 2 : 65536;
            unsigned char *bigger = realloc(data, size);
            if (!bigger) break;
            data = bigger;
        }
        size_t k = fread(data + used, 1, size - used, f);
        used += k;
        if (k == 0) break;
    }
    fclose(f);
    *len = used;
    return data;
}

static int valid_frame(const unsigned char *p, size_t len) {
    if (len < HEADER) return 0;
    uint64_t length = 0;
    for (int i = 0; i < HEADER; i++) length = (length << 8) | p[i];
    return length == len - HEADER;
}

static int set_address(const char *host, int port) {
    struct sockaddr_in *v4 = (struct sockaddr_in *)&cfg.addr;
    struct sockaddr_in6 *v6 = (struct sockaddr_in6 *)&cfg.addr;
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return -1;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        cfg.addr_len = sizeof *v4;
        return 0;
    }
    if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return -1;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        cfg.addr_len = sizeof *v6;
        return 0;
    }
    return -1;
}

static int compare_u64(const void *a, const void *b) {
    uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
    return (x > y) - (x < y);
}

static int usage(const char *name) {
    fprintf(stderr,
            "usage: %s -p PORT -f REQUEST [-e REPLY] [-c CONNECTIONS] [-d DEPTH]\n"
            "          [-t SECONDS] [-n CALLS] [-r] [-s] [-H 127.0.0.1|::1]\n",
            name);
    return 2;
}

int main(int argc, char **argv) {
    const char *host = "127.0.0.1", *request_path = NULL, *expected_path = NULL;
    int port = 0, connections = 1, wait_for_start = 0;
    double seconds = 1.0;
    uint64_t total_calls = 1000000;
    cfg.depth = 1;
    int opt;
    while ((opt = getopt(argc, argv, "H:p:f:e:c:d:t:n:rs")) != -1) {
        switch (opt) {
        case 'H': host = optarg; break;
        case 'p': port = atoi(optarg); break;
        case 'f': request_path = optarg; break;
        case 'e': expected_path = optarg; break;
        case 'c': connections = atoi(optarg); break;
        case 'd': cfg.depth = atoi(optarg); break;
        case 't': seconds = atof(optarg); break;
        case 'n': total_calls = strtoull(optarg, NULL, 10); break;
        case 'r': cfg.reconnect = 1; break;
        case 's': wait_for_start = 1; break;
        default: return usage(argv[0]);
        }
    }
    if (port <= 0 || port > 65535 || !request_path || connections < 1 || connections > 4096 ||
        cfg.depth < 1 || cfg.depth > MAX_DEPTH || seconds <= 0 || seconds > 600)
        return usage(argv[0]);
    if (set_address(host, port) < 0) {
        fprintf(stderr, "loadgen: %s is not a loopback address\n", host);
        return 2;
    }
    if (cfg.reconnect) cfg.depth = 1;

    size_t frame_len;
    unsigned char *frame = read_file(request_path, &frame_len);
    if (!frame || !valid_frame(frame, frame_len)) {
        fprintf(stderr, "loadgen: %s does not hold one request frame\n", request_path);
        return 2;
    }
    cfg.request_len = frame_len;
    cfg.request = malloc(frame_len * (size_t)cfg.depth);
    if (!cfg.request) return 1;
    for (int i = 0; i < cfg.depth; i++) memcpy(cfg.request + (size_t)i * frame_len, frame, frame_len);
    free(frame);
    if (expected_path) {
        cfg.expected = read_file(expected_path, &cfg.expected_len);
        if (!cfg.expected || !valid_frame(cfg.expected, cfg.expected_len)) {
            fprintf(stderr, "loadgen: %s does not hold one reply frame\n", expected_path);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);

    struct worker *workers = calloc((size_t)connections, sizeof *workers);
    if (!workers) return 1;
    pthread_barrier_init(&cfg.start, NULL, (unsigned)connections + 1);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    /* One connection after the other, each with a first call that is not
     * timed: a server with a short listen backlog drops the connects of a
     * burst, which then wait a second for the retry.  The clock starts once
     * all are made. */
    for (int i = 0; i < connections; i++) {
        struct worker *w = &workers[i];
        w->quota = total_calls / connections + ((uint64_t)i < total_calls % connections);
        w->fd = -1;
        if (cfg.reconnect) continue;
        if ((w->fd = open_connection()) < 0 || write_all(w, cfg.request, cfg.request_len) < 0 ||
            read_reply(w) < 0)
            w->errors++;
    }
    for (int i = 0; i < connections; i++) {
        if (pthread_create(&workers[i].thread, &attr, work, &workers[i]) != 0) {
            fprintf(stderr, "loadgen: cannot start thread %d\n", i);
            return 1;
        }
    }
    if (wait_for_start) {
        printf("ready\n");
        fflush(stdout);
        char line[16];
        if (!fgets(line, sizeof line, stdin)) return 1;
    }
    uint64_t start = now_ns();
    cfg.deadline_ns = start + (uint64_t)(seconds * 1e9);
    pthread_barrier_wait(&cfg.start);

    uint64_t calls = 0, errors = 0, bad = 0, sent = 0, received = 0, end = start;
    uint64_t fewest = UINT64_MAX, most = 0;
    for (int i = 0; i < connections; i++) {
        pthread_join(workers[i].thread, NULL);
        calls += workers[i].calls;
        if (workers[i].calls < fewest) fewest = workers[i].calls;
        if (workers[i].calls > most) most = workers[i].calls;
        errors += workers[i].errors;
        bad += workers[i].bad;
        sent += workers[i].sent_bytes;
        received += workers[i].received_bytes;
        if (workers[i].end_ns > end) end = workers[i].end_ns;
    }
    uint64_t *all = malloc((calls ? calls : 1) * sizeof *all);
    if (!all) return 1;
    uint64_t at = 0;
    for (int i = 0; i < connections; i++) {
        memcpy(all + at, workers[i].latencies, workers[i].calls * sizeof *all);
        at += workers[i].calls;
        free(workers[i].latencies);
        free(workers[i].buf);
    }
    qsort(all, calls, sizeof *all, compare_u64);
    double p50 = calls ? all[(calls - 1) / 2] / 1e3 : 0;
    double p99 = calls ? all[calls * 99 / 100 < calls ? calls * 99 / 100 : calls - 1] / 1e3 : 0;
    printf("{\"calls\": %llu, \"elapsed\": %.6f, \"p50_us\": %.1f, \"p99_us\": %.1f, "
           "\"fewest\": %llu, \"most\": %llu, \"errors\": %llu, \"bad\": %llu, "
           "\"sent_bytes\": %llu, \"received_bytes\": %llu}\n",
           (unsigned long long)calls, (end - start) / 1e9, p50, p99, (unsigned long long)fewest,
           (unsigned long long)most, (unsigned long long)errors,
           (unsigned long long)bad, (unsigned long long)sent, (unsigned long long)received);
    free(all);
    return 0;
}
