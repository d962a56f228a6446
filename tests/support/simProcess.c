/* Runs a child program with its standard input and output on pipes, and reads, writes, pauses and
   ends it through one SimProcess. simStart fills that record, the other calls use it, and simEnd
   reaps the child and sets the fields back to -1. Time limits are counted on the monotonic clock,
   so a change of the system time does not move them. */
#define _XOPEN_SOURCE 700
#include "simProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

double simNow(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

void simSleepMs(int ms)
{
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (long)(ms % 1000) * 1000000L;
    /* An interrupted nanosleep leaves the remaining time in t, so the next round sleeps only that. */
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

int simStart(struct SimProcess* p, const char* const* args)
{
    int toChild[2], fromChild[2];
    pid_t pid;
    p->pid = -1;
    p->in = -1;
    p->out = -1;
    if (pipe(toChild) != 0)
        return 0;
    if (pipe(fromChild) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return 0;
    }
    /* A later child must not hold this one's input open: it would never see the end of it. */
    fcntl(toChild[1], F_SETFD, FD_CLOEXEC);
    fcntl(fromChild[0], F_SETFD, FD_CLOEXEC);
    pid = fork();
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[0]);
        close(toChild[1]);
        close(fromChild[0]);
        close(fromChild[1]);
        execv(args[0], (char* const*)args);
        /* _exit leaves the stdio buffers copied from the parent unflushed. The caller meets a
           failed exec later, as the end of output and as status 127 from simEnd. */
        _exit(127);
    }
    /* The parent gives up the child's ends: with its own copy of fromChild[1] open, it would never
       read an end of file. */
    close(toChild[0]);
    close(fromChild[1]);
    if (pid < 0) {
        close(toChild[1]);
        close(fromChild[0]);
        return 0;
    }
    p->pid = (int)pid;
    p->in = toChild[1];
    p->out = fromChild[0];
    return 1;
}

int simStartOnPort(struct SimProcess* p, const char* const* args, int port)
{
    const char* withPort[33];
    char text[16];
    int i, n = 0;
    p->pid = p->in = p->out = -1;
    withPort[n++] = args[0];
    withPort[n++] = "--port";
    snprintf(text, sizeof text, "%d", port);
    withPort[n++] = text;
    for (i = 1; args[i]; ++i) {
        /* The array holds 32 entries and the NULL. Path, option and number take three, so 29
           further arguments fit. */
        if (n == 32)
            return 0;
        withPort[n++] = args[i];
    }
    withPort[n] = NULL;
    return simStart(p, withPort);
}

/* Takes one byte at a time, so nothing after the line end is lost to the next call. What exceeds
   size - 1 is read but dropped: with size 4, "abcdef" gives "abc". */
int simReadLine(struct SimProcess* p, char* line, size_t size, double seconds)
{
    const double end = simNow() + seconds;
    size_t n = 0;
    if (size == 0 || p->out < 0)
        return 0;
    for (;;) {
        struct pollfd q;
        char ch;
        /* A line that has begun is read to its end (its rest comes at once), or a short wait would
         * drop its head and hand out its tail as a line. */
        const int left = n > 0 ? 1000 : (int)((end - simNow()) * 1000.0);
        q.fd = p->out;
        q.events = POLLIN;
        q.revents = 0;
        if (left <= 0 || poll(&q, 1, left) <= 0 || read(p->out, &ch, 1) != 1) {
            line[n] = '\0';
            return 0;
        }
        if (ch == '\n')
            break;
        if (n + 1 < size)
            line[n++] = ch;
    }
    line[n] = '\0';
    return 1;
}

int simConfigLine(struct SimProcess* p, const char* file, char* text, size_t size, double seconds)
{
    char line[1024], head[300];
    const double end = simNow() + seconds;
    snprintf(head, sizeof head, "Line of %s: ", file);
    /* Other lines are consumed and dropped, and all of them share the one deadline. */
    while (simReadLine(p, line, sizeof line, end - simNow())) {
        if (strncmp(line, head, strlen(head)) == 0) {
            snprintf(text, size, "%s", line + strlen(head));
            return 1;
        }
    }
    return 0;
}

int simWrite(struct SimProcess* p, const char* text)
{
    const size_t n = strlen(text);
    return p->in >= 0 && write(p->in, text, n) == (ssize_t)n;
}

void simSuspend(struct SimProcess* p)
{
    if (p->pid > 0)
        kill((pid_t)p->pid, SIGSTOP);
}

void simResume(struct SimProcess* p)
{
    if (p->pid > 0)
        kill((pid_t)p->pid, SIGCONT);
}

int simEnd(struct SimProcess* p, double seconds)
{
    int status = 0, result = -1;
    const double end = simNow() + seconds;
    if (p->pid <= 0)
        return -1;
    /* A stopped child could not notice that its input was closed, and would run into the kill. */
    kill((pid_t)p->pid, SIGCONT);
    if (p->in >= 0)
        close(p->in);
    p->in = -1;
    for (;;) {
        const pid_t r = waitpid((pid_t)p->pid, &status, WNOHANG);
        if (r == (pid_t)p->pid) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (r < 0)
            break;
        if (simNow() > end) {
            fprintf(stderr, "simulator %d did not end within %.1f s: killed\n", p->pid, seconds);
            kill((pid_t)p->pid, SIGKILL);
            /* Reaps the killed child so that no zombie stays; result remains -1. */
            waitpid((pid_t)p->pid, &status, 0);
            break;
        }
        simSleepMs(10);
    }
    if (p->out >= 0)
        close(p->out);
    p->out = -1;
    /* A second simEnd now returns at once and cannot signal a process that was given the same pid. */
    p->pid = -1;
    return result;
}
