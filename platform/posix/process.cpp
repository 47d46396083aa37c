#include "platform/process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

static std::string commandLine;
static bool haveCommandLine = false;

static bool needsQuotes(const char* argument) {
    if (!*argument) return true;
    for (const unsigned char* p = (const unsigned char*)argument; *p; p++)
        if ((*p >= 1 && *p <= 32) || *p == '"') return true;
    return false;
}

int Platform_QuoteField(const char* argument, char* buffer, size_t size) {
    std::string field;
    if (needsQuotes(argument)) {
        field = "\"";
        for (const char* p = argument; *p; p++) {
            field += *p;
            if (*p == '"') field += '"';
        }
        field += '"';
    } else {
        field = argument;
    }
    if (field.size() + 1 > size) {
        if (size) buffer[0] = 0;
        return 0;
    }
    memcpy(buffer, field.c_str(), field.size() + 1);
    return 1;
}

void Platform_SetArgs(int argc, const char* const* argv) {
    commandLine.clear();
    for (int i = 0; i < argc; i++) {
        std::string field(strlen(argv[i]) * 2 + 3, '\0');
        Platform_QuoteField(argv[i], field.data(), field.size());
        if (i) commandLine += ' ';
        commandLine += field.c_str();
    }
    haveCommandLine = true;
}

const char* Platform_CommandLine(void) {
    return haveCommandLine ? commandLine.c_str() : nullptr;
}

int Platform_ProgramPath(char* buffer, int size) {
    if (size <= 0) return 0;
    ssize_t length = readlink("/proc/self/exe", buffer, (size_t)size - 1);
    if (length < 0 || length >= size - 1) {
        buffer[0] = 0;
        return 0;
    }
    buffer[length] = 0;
    return 1;
}

int Platform_LastError(void) {
    return errno;
}

void Platform_ErrorText(int error, char* buffer, int size) {
    if (size <= 0) return;
    const char* text = strerror_r(error, buffer, (size_t)size);
    if (text != buffer) {
        strncpy(buffer, text, (size_t)size - 1);
        buffer[size - 1] = 0;
    }
}

void Platform_Exit(int status) {
    _exit(status);
}

int Platform_OpenWithDesktop(const char* target) {
    if (!target || !*target) return 0;
    // A target starting with '-' would read as an option of the opener.
    std::string argument = target[0] == '-' ? std::string("./") + target : target;
    char* argv[] = {(char*)"xdg-open", argument.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t child;
    int failed = posix_spawnp(&child, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return 0;
    // Collected in the background so it leaves no zombie behind.
    std::thread([child] {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 1;
}
