// The skin's scripts: each runs on a thread of its own, step by step, with
// the success and failure branches of "Execute" and "IsChecked". Texts from
// the document are expanded as templates before use; a text whose expansion
// does not fit fails its step instead of running cut. Programs start with an
// argument vector, never through a shell, so no character of an expanded
// value is interpreted.
#include <mutex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"
#include "runtime/xml.h"
#include "skin/bbutton.h"
#include "skin/bdialog.h"
#include "skin/skin.h"
#include "skin/skinbuild.h"

namespace {

// A Parameters value that splits into more fields than this fails the Execute step.
enum {
    MAX_PARAMETERS = 256, // fields of an "Execute" step's Parameters
};

// Allocated per run by Skin_RunScript and freed by scriptThread when the steps end; the names are
// copied in, so the caller's strings need not outlive the call.
struct ScriptRun {
    Skin* Owner;
    PlatformWindow* Window;
    char Dialog[SKIN_NAME_SIZE];
    char Script[SKIN_NAME_SIZE];
};

// What one step came to.
enum Outcome { STEP_DONE, STEP_SUCCEEDED, STEP_FAILED, STEP_END_SCRIPT };

// One script element being performed, and the run and dialog that every step of that run shares.
struct Step {
    ScriptRun* Run;
    SkinDialog* Dialog;
    XML* Document;
    XMLNode* Node;
    const char* Name;

    // The raw attribute, decoded and expanded; 0 when absent or when the
    // expansion does not fit (logged).
    int expanded(const char* attribute, char* buffer, int size, int* present) const {
        *present = XML_GetAttribute(Document, Node, attribute, buffer, size);
        // present lets callers tell an absent attribute from a failed expansion; execute treats
        // the first as empty Parameters and the second as a failed step.
        if (!*present) return 0;
        return Skin_ProcessText(Run->Owner, Dialog, buffer, size);
    }
    int text(char* buffer, int size) const {
        const char* raw = nullptr;
        XML_GetText(Document, Node, &raw);
        // String_Copy failing while the raw text is at least size long means the text was cut,
        // which fails the step instead of expanding a truncated text.
        if (!String_Copy(buffer, raw ? raw : "", size) && raw && String_Length(raw) >= size) {
            Debug_Print("Step text too long [%s]\n", Name);
            return 0;
        }
        // Expands the copied text in place as a template; 0 when the expansion does not fit.
        return Skin_ProcessText(Run->Owner, Dialog, buffer, size);
    }
    // Decoded but never expanded, so IDs and script names are used exactly as written.
    int plain(const char* attribute, char* buffer, int size) const {
        char raw[SKIN_TEXT_SIZE];
        buffer[0] = 0;
        if (!XML_GetAttribute(Document, Node, attribute, raw, sizeof raw)) return 0;
        return XML_Decode(raw, buffer, size);
    }
    // The attribute is read plain and converted by String_ToBool with the given default.
    int flag(const char* attribute, int defaultValue) const {
        char value[SKIN_TEXT_SIZE];
        plain(attribute, value, sizeof value);
        int result;
        String_ToBool(value, &result, defaultValue);
        return result;
    }
};

// Paths that people write may use '\'.
void toSlashes(char* path) {
    // Rewrites every backslash in place, e.g. "a\b\c" becomes "a/b/c".
    for (char* p = path; *p; p++)
        if (*p == '\\') *p = '/';
}

// ---- "Execute" --------------------------------------------------------------------------

// Splits the parameters by the command-line field rules behind the program.
int buildArguments(const char* program, const char* parameters, std::vector<std::string>* fields) {
    // The program is always the first field, as argv[0].
    fields->push_back(program);
    int count = 0;
    // Empty parameters, or parameters whose fields cannot be counted, leave just the program and
    // still succeed.
    if (!parameters[0] || !CmdLine_CountFields(parameters, &count)) return 1;
    if (count > MAX_PARAMETERS) {
        Debug_Print("Too many parameters (%d)\n", count);
        return 0;
    }
    for (int i = 0; i < count; i++) {
        char field[SKIN_TEXT_SIZE];
        // A field that CmdLine_GetField cannot produce into the buffer fails the whole list.
        if (!CmdLine_GetField(parameters, i, field, sizeof field)) return 0;
        fields->push_back(field);
    }
    return 1;
}

Outcome execute(const Step& step) {
    char program[SKIN_TEXT_SIZE], parameters[SKIN_TEXT_SIZE];
    int present;
    // A program text that is cut or whose expansion does not fit fails the step, and so can start
    // its FailureScript.
    if (!step.text(program, sizeof program)) return STEP_FAILED;
    if (!step.expanded("Parameters", parameters, sizeof parameters, &present)) {
        if (present) return STEP_FAILED;
        parameters[0] = 0;
    }
    // Without WaitForClose the step waits, and its outcome then follows the exit code.
    int wait = step.flag("WaitForClose", 1);
    if (!Platform_IsProgram(program)) {
        // A document or an address: the desktop picks its program. A name
        // that is neither fails here rather than in the desktop's opener.
        PlatformFileInfo info;
        int error = 0;
        const char* scheme = nullptr;
        // Only a name containing "://" or a path that exists goes on to the desktop's opener.
        if (!String_Find(program, "://", &scheme) && !Platform_PathStatus(program, &info, &error)) {
            Debug_Print("Unable to execute '%s' '%s' 0x%.8X\n", program, parameters, error);
            return STEP_FAILED;
        }
        // The parameters are logged and dropped; the desktop gets only the target.
        if (parameters[0]) Debug_Print("Parameters of a document are not passed [%s]\n", program);
        if (Platform_OpenWithDesktop(program)) return STEP_SUCCEEDED;
        Debug_Print("Unable to execute '%s' '%s' 0x%.8X\n", program, parameters, 0);
        return STEP_FAILED;
    }
    std::vector<std::string> fields;
    if (!buildArguments(program, parameters, &fields)) {
        Debug_Print("Unable to execute '%s' '%s' 0x%.8X\n", program, parameters, 0);
        return STEP_FAILED;
    }
    // argv points into the strings held by fields, which stay alive until after
    // Platform_StartProgram returns.
    std::vector<const char*> argv;
    for (const std::string& field : fields)
        argv.push_back(field.c_str());
    argv.push_back(nullptr);
    int64_t process = 0;
    int error = 0;
    // A process handle is asked for only when the step will wait on it.
    if (!Platform_StartProgram(argv.data(), wait ? &process : nullptr, &error)) {
        Debug_Print("Unable to execute '%s' '%s' 0x%.8X\n", program, parameters, error);
        return STEP_FAILED;
    }
    if (!wait) return STEP_SUCCEEDED;
    // The script's own thread waits; the window thread goes on answering.
    int exitCode = 0;
    // When the exit code cannot be had it is taken as 0, so the step counts as succeeded.
    if (!Platform_WaitProgram(process, &exitCode)) {
        Debug_Print("Failed to get exit code (%d) (0x%.8X)\n", (int)process, Platform_LastError());
        exitCode = 0;
    }
    Debug_Print("Program [%s] ended with exit code %d\n", program, exitCode);
    // Example: exit code 3 gives STEP_FAILED, which starts the FailureScript if one is named.
    return exitCode == 0 ? STEP_SUCCEEDED : STEP_FAILED;
}

// ---- The other steps ------------------------------------------------------------------------

Outcome remove(const Step& step) {
    char path[SKIN_TEXT_SIZE];
    // Every Delete outcome is STEP_DONE, so a Delete step never branches.
    if (!step.text(path, sizeof path) || !path[0]) return STEP_DONE;
    toSlashes(path);
    // Without an OnReboot attribute the default 1 defers the deletion to the next start.
    if (step.flag("OnReboot", 1)) {
        if (Skin_DeleteLater(path))
            Debug_Print("No delete-at-restart service here: [%s] is deleted at the next start\n",
                        path);
        return STEP_DONE;
    }
    int error = 0;
    // The path is tried as a file first and then as a folder; the error printed is the folder
    // attempt's.
    if (!Platform_FileDelete(path, &error) && !Platform_FolderRemove(path, &error))
        Debug_Print("Unable to delete [%s] (%d)\n", path, error);
    return STEP_DONE;
}

// No ID, or an empty one, gives STEP_DONE and so no branch; an unknown ID or a control that is not
// a button gives STEP_FAILED.
Outcome isChecked(const Step& step) {
    char id[SKIN_NAME_SIZE];
    if (!step.plain("ID", id, sizeof id) || !id[0]) return STEP_DONE;
    Skin* skin = step.Run->Owner;
    // The control is found under the skin's lock and read under the dialog window's lock, with the
    // two never held together.
    MUTEX_LOCK(skin->Lock);
    SkinControl* control = step.Dialog->Controls;
    while (control && !String_EqualNoCase(control->Id, id))
        control = control->Next;
    int isButton = control && control->Type == BCONTROL_BUTTON;
    MUTEX_UNLOCK(skin->Lock);
    int checked = 0;
    if (isButton) {
        MUTEX_LOCK(step.Dialog->Window->Lock);
        checked = BButton_GetChecked((BButton*)control->Object);
        MUTEX_UNLOCK(step.Dialog->Window->Lock);
    }
    return checked ? STEP_SUCCEEDED : STEP_FAILED;
}

Outcome command(const Step& step) {
    char text[SKIN_TEXT_SIZE];
    if (!step.text(text, sizeof text)) return STEP_DONE;
    Skin* skin = step.Run->Owner;
    MUTEX_LOCK(skin->Lock);
    // Handler and context are copied under the lock and the handler is called after it is
    // released, so it runs with no skin lock held.
    SkinCommandHandler handler = step.Dialog->Handler;
    void* context = step.Dialog->Context;
    MUTEX_UNLOCK(skin->Lock);
    if (handler) handler(skin, context, text);
    return STEP_DONE;
}

Outcome open(const Step& step, int folder) {
    char target[SKIN_TEXT_SIZE];
    if (!step.text(target, sizeof target) || !target[0]) return STEP_DONE;
    // Only Explore turns backslashes into slashes; Open passes its target unchanged.
    if (folder) toSlashes(target);
    if (!Platform_OpenWithDesktop(target)) Debug_Print("Unable to open [%s]\n", target);
    return STEP_DONE;
}

Outcome control(const Step& step) {
    Skin* skin = step.Run->Owner;
    XMLNode* child = nullptr;
    if (!XML_FirstChild(step.Document, step.Node, &child)) return STEP_DONE;
    for (; child;) {
        int kind = 0;
        const char* type = nullptr;
        if (XML_GetKind(step.Document, child, &kind) && kind == XMLNODE_ELEMENT &&
            XML_GetName(step.Document, child, &type) && type) {
            char id[SKIN_NAME_SIZE];
            // A control element without an ID ends the whole script, skipping both the rest of the
            // elements and any branch.
            if (!XML_GetAttribute(step.Document, child, "ID", id, sizeof id) || !id[0]) {
                Debug_Print("Control needs an ID [%s:%s]\n", step.Dialog->Name, type);
                return STEP_END_SCRIPT;
            }
            // An unknown type is logged and skipped, and the walk goes on with the next element.
            if (!SkinBuild_ControlType(type)) {
                Debug_Print("Unknown control type [%s]\n", type);
            } else {
                MUTEX_LOCK(skin->Lock);
                SkinControl* found = step.Dialog->Controls;
                while (found && !String_EqualNoCase(found->Id, id))
                    found = found->Next;
                // Controls whose object is missing are skipped silently.
                int built = found && found->Object;
                MUTEX_UNLOCK(skin->Lock);
                if (built) {
                    // SkinBuild_ApplyControl expects its caller to hold the dialog window's lock.
                    MUTEX_LOCK(step.Dialog->Window->Lock);
                    SkinBuild_ApplyControl(skin, step.Dialog, found, child);
                    MUTEX_UNLOCK(step.Dialog->Window->Lock);
                }
            }
        }
        if (!XML_NextSibling(step.Document, child, &child)) break;
    }
    return STEP_DONE;
}

Outcome general(const Step& step) {
    XMLNode* first = nullptr;
    if (XML_FirstChild(step.Document, step.Node, &first))
        SkinBuild_ApplyGeneral(step.Run->Owner, step.Dialog, step.Run->Window, first);
    return STEP_DONE;
}

Outcome perform(const Step& step) {
    const char* n = step.Name;
    if (String_EqualNoCase(n, "Execute")) return execute(step);
    if (String_EqualNoCase(n, "Delete")) return remove(step);
    if (String_EqualNoCase(n, "IsChecked")) return isChecked(step);
    if (String_EqualNoCase(n, "Push")) {
        char id[SKIN_TEXT_SIZE];
        if (step.text(id, sizeof id)) Skin_Push(step.Run->Owner, step.Dialog->Name, id);
        return STEP_DONE;
    }
    if (String_EqualNoCase(n, "Open")) return open(step, 0);
    if (String_EqualNoCase(n, "Explore")) return open(step, 1);
    if (String_EqualNoCase(n, "Command")) return command(step);
    if (String_EqualNoCase(n, "Control")) return control(step);
    if (String_EqualNoCase(n, "General")) return general(step);
    // A step name not listed above does nothing and the script goes on.
    return STEP_DONE;
}

// 1 when the step's outcome started a branch, which ends this script.
int branch(const Step& step, Outcome outcome) {
    // Only Execute and IsChecked produce these two outcomes.
    if (outcome != STEP_SUCCEEDED && outcome != STEP_FAILED) return 0;
    int success = outcome == STEP_SUCCEEDED;
    char target[SKIN_NAME_SIZE];
    if (!step.plain(success ? "SuccessScript" : "FailureScript", target, sizeof target) ||
        !target[0])
        return 0;
    Debug_Print(success ? "%s success script [%s]\n" : "%s failure script [%s]\n", step.Name,
                target);
    // The new run uses the same dialog, and its script name is the dialog name plus the target:
    // dialog "Main" with SuccessScript "Done" runs "MainDone". This script ends even when that
    // thread cannot be started.
    Skin_RunScript(step.Run->Owner, step.Run->Window, step.Run->Dialog, target);
    return 1;
}

void runSteps(ScriptRun* run) {
    Skin* skin = run->Owner;
    Debug_Print("Locating script [%s]\n", run->Script);
    SkinDialog* dialog = Skin_FindDialog(skin, run->Dialog);
    if (!dialog) {
        Debug_Print("Unable to find dialog [%s]\n", run->Dialog);
        return;
    }
    char path[SKIN_TEXT_SIZE];
    XMLNode* node = nullptr;
    // The script is looked up as a child of Application.Script named by the dialog plus suffix.
    String_Format(path, sizeof path, "Application.Script.%s", run->Script);
    if (!XML_FindPathChildren(skin->Document, path, &node)) {
        Debug_Print("Unable to find script [%s]\n", run->Script);
        return;
    }
    for (; node;) {
        int kind = 0;
        const char* name = nullptr;
        if (XML_GetKind(skin->Document, node, &kind) && kind == XMLNODE_ELEMENT &&
            XML_GetName(skin->Document, node, &name) && name) {
            const char* raw = nullptr;
            XML_GetText(skin->Document, node, &raw);
            // Only the first 200 characters of the raw text are logged.
            Debug_Print("Perform [%s][%.200s]\n", name, raw ? raw : "");
            Step step{run, dialog, skin->Document, node, name};
            Outcome outcome = perform(step);
            // The script ends on STEP_END_SCRIPT or once a branch has started another script; any
            // other outcome goes on to the next step.
            if (outcome == STEP_END_SCRIPT || branch(step, outcome)) return;
        }
        if (!XML_NextSibling(skin->Document, node, &node)) break;
    }
}

void scriptThread(void* argument) {
    auto* run = (ScriptRun*)argument;
    Skin* skin = run->Owner;
    runSteps(run);
    // The count drops only after the run is freed, so a zero from Skin_GetScriptThreads means no
    // run memory is left.
    MEMORY_FREE(run, sizeof(ScriptRun));
    skin->ScriptThreads.fetch_sub(1);
}

// ---- The list of deletes for the next start ------------------------------------------------

std::mutex pendingLock;

// Creates each prefix of folder that ends at a slash, with mode 0700; the search starts at index 1
// so a leading root slash is not a prefix. Example: "/a/b/c/" creates "/a", "/a/b" and "/a/b/c".
// Only PLATFORM_FOLDER_FAILED stops it.
int makePrivateFolders(const std::string& folder) {
    for (size_t slash = folder.find('/', 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
        int error = 0;
        if (Platform_FolderCreate(folder.substr(0, slash).c_str(), 0700, &error) ==
            PLATFORM_FOLDER_FAILED)
            return 0;
    }
    return 1;
}

} // namespace

int Skin_RunScript(Skin* skin, PlatformWindow* window, const char* dialog, const char* suffix) {
    CHECK_POINTER(skin);
    CHECK_POINTER(dialog);
    CHECK_POINTER(suffix);
    // The run belongs to the new thread once it starts, and is freed here only when the thread
    // cannot be created.
    auto* run = MEMORY_NEW(ScriptRun);
    run->Owner = skin;
    run->Window = window;
    String_Copy(run->Dialog, dialog, sizeof run->Dialog);
    // A name longer than 79 characters is cut to 79.
    String_Copy(run->Script, dialog, sizeof run->Script);
    int length = String_Length(run->Script);
    // The suffix is appended to the dialog name, and the whole is cut to fit Script.
    for (const char* p = suffix; *p && length < (int)sizeof run->Script - 1; p++)
        run->Script[length++] = *p;
    run->Script[length] = 0;
    // The count rises before the thread exists, so the thread's decrement can never come first;
    // the failure path undoes it.
    skin->ScriptThreads.fetch_add(1);
    ThreadHandle thread = nullptr;
    if (!Thread_Create(&thread, scriptThread, run)) {
        Debug_Print("Unable to create script thread\n");
        skin->ScriptThreads.fetch_sub(1);
        MEMORY_FREE(run, sizeof(ScriptRun));
        return 0;
    }
    // The handle is closed at once; nothing waits on the thread except through the count.
    Thread_Close(&thread);
    return 1;
}

int Skin_Shutdown(Skin* skin, PlatformWindow* window, const char* dialog) {
    return Skin_RunScript(skin, window, dialog, "Shutdown");
}

int Skin_GetScriptThreads(Skin* skin) {
    CHECK_POINTER(skin);
    return skin->ScriptThreads.load();
}

int Skin_PendingListPath(char* buffer, int size) {
    CHECK_POINTER(buffer);
    char data[SKIN_TEXT_SIZE];
    if (!Platform_SpecialFolder(PLATFORM_FOLDER_DATA, data, sizeof data)) return 0;
    // The data folder and the list's relative path are joined with no separator between them; a
    // result that fills the buffer to size - 1 is treated as possibly cut.
    return String_Format(buffer, size, "%sdrover/pending-delete", data) &&
           String_Length(buffer) < size - 1;
}

int Skin_DeleteLater(const char* path) {
    CHECK_POINTER(path);
    char list[SKIN_TEXT_SIZE];
    // Empty paths and paths holding a newline are refused, since the list keeps one path per line.
    if (!path[0] || String_HasChar(path, '\n') || !Skin_PendingListPath(list, sizeof list)) {
        Debug_Print("Unable to note [%s] for deletion at the next start\n", path);
        return 0;
    }
    // The mutex keeps appends and the delete pass from interleaving within this process.
    std::lock_guard<std::mutex> hold(pendingLock);
    std::string folder = list;
    // The folder is the list path up to and including its last slash.
    folder.resize(folder.rfind('/') + 1);
    PlatformFile file = PLATFORM_FILE_NONE;
    int error = 0;
    if (!makePrivateFolders(folder) ||
        !Platform_FileOpen(list, PLATFORM_OPEN_WRITE | PLATFORM_OPEN_CREATE | PLATFORM_OPEN_APPEND,
                           &file, &error)) {
        Debug_Print("Unable to write the pending-delete list [%s] (%d)\n", list, error);
        return 0;
    }
    std::string line = std::string(path) + "\n";
    size_t written = 0;
    int complete =
        Platform_FileWrite(file, line.data(), line.size(), &written) && written == line.size();
    Platform_FileClose(&file);
    return complete;
}

int Skin_DeletePending(void) {
    char list[SKIN_TEXT_SIZE];
    if (!Skin_PendingListPath(list, sizeof list)) return 0;
    std::lock_guard<std::mutex> hold(pendingLock);
    std::string text;
    PlatformFile file = PLATFORM_FILE_NONE;
    int error = 0;
    // A list that cannot be opened counts as nothing noted, which is success.
    if (!Platform_FileOpen(list, PLATFORM_OPEN_READ, &file, &error)) return 1; // nothing noted
    char chunk[4096];
    size_t done = 0;
    // Bounded: the list is only ever a few paths long.
    while (text.size() < (1u << 20) && Platform_FileRead(file, chunk, sizeof chunk, &done) &&
           done > 0)
        text.append(chunk, done);
    Platform_FileClose(&file);
    int all = 1;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        // A last path without a newline is still used, and empty lines are skipped.
        if (end == std::string::npos) end = text.size();
        std::string path = text.substr(start, end - start);
        start = end + 1;
        if (path.empty()) continue;
        if (Platform_FileDelete(path.c_str(), &error) ||
            Platform_FolderRemove(path.c_str(), &error)) {
            Debug_Print("Deleted [%s] noted at the last run\n", path.c_str());
        } else {
            Debug_Print("Unable to delete [%s] noted at the last run (%d)\n", path.c_str(), error);
            all = 0;
        }
    }
    // The list is removed even when some deletions failed, so those paths are not tried again; the
    // return value is 0 if any one failed.
    Platform_FileDelete(list, &error);
    return all;
}
