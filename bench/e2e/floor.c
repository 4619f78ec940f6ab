/* The floor of the CPU comparison: a reader that only polls the port and
 * reads what is there, without decoding anything. It prints {"ready": true}
 * once the port is open, reads until `bytes` bytes have come (or the line
 * stays silent for `idle_ms`), then prints one JSON line: bytes, reads, CPU
 * seconds and voluntary context switches of this process from ready to the
 * end, wall time.
 *
 *   floor PORT BYTES [IDLE_MS]
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static double seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: floor PORT BYTES [IDLE_MS]\n");
        return 2;
    }
    const long long want = atoll(argv[2]);
    const int idle_ms = argc > 3 ? atoi(argv[3]) : 5000;
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        perror("open");
        return 1;
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    printf("{\"ready\": true}\n");
    fflush(stdout);
    struct rusage r0, r1;
    getrusage(RUSAGE_SELF, &r0);
    const double t0 = now();
    static unsigned char buf[65536];
    long long got = 0, reads = 0;
    struct pollfd p = {fd, POLLIN, 0};
    while (got < want) {
        int n = poll(&p, 1, idle_ms);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        ssize_t k = read(fd, buf, sizeof buf);
        ++reads;
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (k <= 0) break;
        got += k;
    }
    getrusage(RUSAGE_SELF, &r1);
    const double cpu = seconds(r1.ru_utime) + seconds(r1.ru_stime) - seconds(r0.ru_utime) - seconds(r0.ru_stime);
    printf("{\"bytes\": %lld, \"reads\": %lld, \"cpu\": %.6f, \"voluntary_switches\": %ld, \"wall\": %.6f}\n", got,
           reads, cpu, r1.ru_nvcsw - r0.ru_nvcsw, now() - t0);
    fflush(stdout);
    close(fd);
    return 0;
}
