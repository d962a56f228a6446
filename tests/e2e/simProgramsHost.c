/* The simulator programs' command lines as a person or a host meets them: an option that means nothing
 * to the device, or to the link chosen, is refused (exit status 2) and --help does not list the common
 * ones a program refuses; a program started again on the port the kernel gave its last run takes it at
 * once, although a connection of that run is still closing there.
 *   e2e_simPrograms SIM_WENDA_MAIN SIM_LUMNET_MAIN SIM_RFID_MAIN SIM_CONTROLBOX_MAIN */
#define _XOPEN_SOURCE 700
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "e2eHost.h"

/* Runs the program with args until it ends by itself or its input is closed; its exit status. The
 * lines it printed go to out (size bytes), one after the other. */
static int run(const char* const* args, char* out, size_t size)
{
    struct SimProcess p = {-1, -1, -1};
    char line[512];
    size_t used = 0;
    if (!simStart(&p, args))
        return -1;
    out[0] = '\0';
    while (simReadLine(&p, line, sizeof line, 2.0)) {
        const size_t n = strlen(line);
        if (used + n + 2 < size) {
            memcpy(out + used, line, n);
            used += n;
            out[used++] = '\n';
            out[used] = '\0';
        }
    }
    return simEnd(&p, 5.0);
}

/* The port of the program's "Line of <file>: ...127.0.0.1:<port>..." line, 0 when none came. */
static int portOf(struct SimProcess* p, const char* file)
{
    char text[512];
    const char* at;
    if (!simConfigLine(p, file, text, sizeof text, 10.0) || !(at = strstr(text, "127.0.0.1:")))
        return 0;
    return atoi(at + 10);
}

static int connectTo(int port)
{
    struct sockaddr_in a;
    struct timeval wait = {5, 0};
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (struct sockaddr*)&a, sizeof a) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

int main(int argc, char** argv)
{
    struct Case {
        int program; /* index into argv */
        const char* args[6];
        int status;
    };
    static char out[16384];
    char sock[400], portText[16], serial[400];
    struct E2eRoot root;
    size_t i, k;
    int port, client;
    struct SimProcess wenda = {-1, -1, -1};

    if (argc != 5) {
        fprintf(stderr, "usage: %s SIM_WENDA_MAIN SIM_LUMNET_MAIN SIM_RFID_MAIN SIM_CONTROLBOX_MAIN\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    E2E_REQUIRE(e2eRootCreate(&root, NULL));
    snprintf(sock, sizeof sock, "%s/usb.sock", root.dir);
    snprintf(serial, sizeof serial, "%s", root.config);
    {
        const struct Case cases[] = {
            {2, {"--port", "5000"}, 2},
            {2, {"--silent-handshake"}, 2},
            {2, {"--refuse-login"}, 2},
            {2, {"--pause-every", "8"}, 2},
            {2, {"--lifetime", "1"}, 0},
            {3, {"--ignore-stop", serial}, 2},
            {4, {"--refuse-login"}, 2},
            {4, {"--pty", "--port", "5000"}, 2},
            {4, {"--pty", "--usb", sock}, 2},
            {4, {"--usb", sock, "--box-ports"}, 2},
            {4, {"--usb", sock, "--firmware", "--cut-after", "100"}, 2},
            {4, {"--serial-dir", serial}, 2},
            {4, {"--usb", sock, "--silent-handshake", "--lifetime", "1"}, 0},
            {4, {"--pty", "--cut-after", "100", "--lifetime", "1"}, 0},
        };
        for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            const char* args[8] = {NULL};
            args[0] = argv[cases[i].program];
            for (k = 0; k < 6 && cases[i].args[k]; ++k)
                args[k + 1] = cases[i].args[k];
            if (!E2E_CHECK_EQ(run(args, out, sizeof out), cases[i].status))
                e2eNote("row %d: %s %s %s", (int)i, args[0], args[1], args[2] ? args[2] : "");
        }
    }

    /* --help lists what a program takes, and none of the common options it refuses. */
    {
        const char* help[] = {NULL, "--help", NULL};
        const char* refused[] = {"--port", "--connections", "--ignore-stop", "--silent-handshake", "--refuse-login",
                                 "--pause-every"};
        int program;
        for (program = 2; program <= 3; ++program) {
            help[0] = argv[program];
            E2E_CHECK_EQ(run(help, out, sizeof out), 0);
            E2E_CHECK(strstr(out, "--silent-after") != NULL);
            for (k = 0; k < sizeof refused / sizeof refused[0]; ++k)
                if (!E2E_CHECK(strstr(out, refused[k]) == NULL))
                    e2eNote("%s --help lists %s", argv[program], refused[k]);
        }
    }

    /* The kernel's port, taken again at once by the next run while the last one's connection closes. */
    {
        const char* first[] = {NULL, NULL};
        const char* again[] = {NULL, "--port", portText, NULL};
        char greeting[64];
        first[0] = again[0] = argv[1];
        E2E_REQUIRE(simStart(&wenda, first));
        port = portOf(&wenda, "WendaEthernetConfig.txt");
        E2E_CHECK(port > 0);
        client = connectTo(port);
        E2E_CHECK(client >= 0);
        /* An answer: the program has taken the connection. */
        E2E_CHECK(client >= 0 && send(client, "help\r\n", 6, 0) == 6 && recv(client, greeting, sizeof greeting, 0) > 0);
        simEnd(&wenda, 5.0);
        if (client >= 0)
            close(client);
        snprintf(portText, sizeof portText, "%d", port);
        E2E_REQUIRE(simStart(&wenda, again));
        E2E_CHECK_EQ(portOf(&wenda, "WendaEthernetConfig.txt"), port);
        E2E_CHECK_EQ(simEnd(&wenda, 5.0), 0);
    }
    e2eRootRemove(&root);
    return e2eReport();
}
