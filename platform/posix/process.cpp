/*
 * Provides the program's command line, path, error text and exit, and starts other programs with
 * posix_spawnp. Platform_CommandLine returns nothing until Platform_SetArgs has run. That call
 * joins the arguments with spaces and quotes each one that is empty or holds a blank, a control
 * byte or a double quote. Started children read /dev/null as input. A child that no caller will
 * wait for is reaped by a detached thread.
 */
#include "platform/process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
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

// Inside quotes each double quote is doubled, so a"b becomes "a""b". If the field and its
// terminator do not fit, the buffer gets an empty string and the call returns 0.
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
        // Quoting at most doubles each byte and adds two quotes, so twice the length plus three
        // always fits. c_str then stops at the terminator and leaves out the unused tail.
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
    // readlink writes no terminator and truncates silently, so a length that reaches size - 1 is
    // treated as too long.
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
    // This form of strerror_r may return a static string instead of filling buffer, so that text
    // is copied in and cut to fit.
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

static void collectLater(pid_t child) {
    std::thread([child] {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

int Platform_StartProgram(const char* const* argv, int64_t* process, int* error) {
    if (error) *error = 0;
    if (!argv || !argv[0] || !argv[0][0]) {
        if (error) *error = EINVAL;
        return 0;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t child;
    // Every descriptor of this process is close-on-exec, so the child gets
    // only its three standard ones.
    int failed = posix_spawnp(&child, argv[0], &actions, nullptr, (char* const*)argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) {
        if (error) *error = failed;
        return 0;
    }
    // Without a place for the process id, nobody could ever wait for the child, so it is reaped in
    // the background.
    if (process)
        *process = child;
    else
        collectLater(child);
    return 1;
}

int Platform_WaitProgram(int64_t process, int* exitCode) {
    int status = 0;
    pid_t done;
    while ((done = waitpid((pid_t)process, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done < 0) return 0;
    // A child ended by a signal reports 128 plus the signal number, so SIGTERM (15) gives 143.
    if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return 1;
}

static bool isRunnableFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// A name containing a slash is checked as a path. Otherwise each non-empty PATH entry is tried in
// order, using /usr/bin:/bin when PATH is unset. The result is 1 for a regular file this process
// may execute.
int Platform_IsProgram(const char* name) {
    if (!name || !*name) return 0;
    if (strchr(name, '/')) return isRunnableFile(name);
    const char* path = getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        std::string folder = folders.substr(start, end - start);
        if (!folder.empty() && isRunnableFile(folder + "/" + name)) return 1;
        start = end + 1;
    }
    return 0;
}
