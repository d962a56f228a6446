/* A simulator program run as a process of its own, for hosts in plain C (and C++): its standard input
 * takes commands (a closed input ends it), its standard output is read line by line. Every wait is
 * bounded.
 *
 *   struct SimProcess box;
 *   const char* args[] = {simPath, "--ignore-stop", NULL};
 *   char line[512];
 *   if (simStart(&box, args) && simConfigLine(&box, "WendaEthernetConfig.txt", line, sizeof line, 10.0))
 *       ... write line into the configuration file ...
 *   simSuspend(&box);            (SIGSTOP: a device that stops answering)
 *   simEnd(&box, 5.0);
 */
#ifndef VEXIL_TEST_SIM_PROCESS_H
#define VEXIL_TEST_SIM_PROCESS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct SimProcess {
    int pid; /* -1: none */
    int in;  /* its standard input */
    int out; /* its standard output */
};

/* Starts args[0] with args (NULL-terminated); 1 when it runs. Its standard error stays the caller's. */
int simStart(struct SimProcess* p, const char* const* args);
/* The same with "--port port" after the program's path (at most 30 arguments): a program reachable
 * where an earlier one was, as a device that restarted. */
int simStartOnPort(struct SimProcess* p, const char* const* args, int port);
/* One line of its output (without the line end) within seconds (a line begun within them is read to
 * its end); 0 on time-out or end. */
int simReadLine(struct SimProcess* p, char* line, size_t size, double seconds);
/* Reads lines until "Line of <file>: <text>" and copies <text>; 0 when none came within seconds. */
int simConfigLine(struct SimProcess* p, const char* file, char* text, size_t size, double seconds);
/* Writes text to its input; 1 when all of it went. */
int simWrite(struct SimProcess* p, const char* text);
/* SIGSTOP and SIGCONT. */
void simSuspend(struct SimProcess* p);
void simResume(struct SimProcess* p);
/* Closes its input and waits up to seconds for it to end, then kills it (a stopped one is resumed
 * first). Its exit status, -1 when it had to be killed or was not running. */
int simEnd(struct SimProcess* p, double seconds);

/* Monotonic seconds, and a pause. */
double simNow(void);
void simSleepMs(int ms);

#ifdef __cplusplus
}
#endif

#endif
