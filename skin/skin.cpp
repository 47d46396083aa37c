/*
 * Implements the skin: it loads the XML document, answers settings, options and language strings,
 * keeps the registry of dialogs and controls, and ties the window objects to scripts. Skin_Load
 * reads the entry through Skin_LoadFile and parses it. Skin_BindDialog then finds the dialog's
 * "General" and "Control" sections, sets the scale, binds the window, builds each control and
 * starts the "Startup" script. Before each paint, Skin_Prepaint copies the controls' string names
 * out under skin->Lock, expands them outside it and pushes the results into the control objects.
 * Button clicks map the BDialog pointer and control number back to a control id and run a script.
 * Skin_Reset waits until ScriptThreads reaches zero before freeing the records those threads read.
 */
#include "skin/skin.h"

#include <vector>

#include "platform/window.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"
#include "runtime/xml.h"
#include "skin/banim.h"
#include "skin/bbutton.h"
#include "skin/bdialog.h"
#include "skin/bitmap.h"
#include "skin/bprogress.h"
#include "skin/bstatic.h"
#include "skin/ffscntnr.h"
#include "skin/jpeg.h"
#include "skin/script.h"
#include "skin/skinbuild.h"

// Stored in ClassHandle at creation and passed to every CHECK_HANDLE on a Skin.
static const char SkinTag[] = "skin.cpp";
CLASS_HANDLE_FIRST(Skin);

// Used twice: as the starting language, and as the second place findString looks when the current
// language lacks a string.
static const char FallbackLanguage[] = "US";

// ---- Create and delete ------------------------------------------------------------------

int Skin_Create(Skin** skin) {
    CHECK_POINTER(skin);
    Skin* created = MEMORY_NEW(Skin);
    created->ClassHandle = SkinTag;
    Mutex_Create(&created->Lock);
    Mutex_Create(&created->FileLock);
    ScriptList_Create(&created->Scripts);
    // With these delimiters, templates are written "{Class.Name-Argument}". The next call turns
    // class logging off and keyword logging on.
    ScriptList_SetDelimiters(created->Scripts, '{', '}');
    ScriptList_SetLogging(created->Scripts, 0, 1);
    // Counts running script threads; Skin_Reset polls this count before it frees anything those
    // threads read.
    created->ScriptThreads = 0;
    String_Copy(created->Language, FallbackLanguage, sizeof created->Language);
    XML_Create(&created->Document);
    *skin = created;
    return 1;
}

// Frees only the control records, not their Object pointers, because the objects belong to the
// BDialog deleted after them.
static void freeDialog(SkinDialog* dialog) {
    while (SkinControl* control = dialog->Controls) {
        dialog->Controls = control->Next;
        MEMORY_FREE(control, sizeof(SkinControl));
    }
    BDialog_Delete(&dialog->Window);
    MEMORY_FREE(dialog, sizeof(SkinDialog));
}

int Skin_Reset(Skin* skin) {
    CHECK_HANDLE(skin, SkinTag);
    // Script threads read the records freed below; they end on their own.
    for (int waited = 0; skin->ScriptThreads.load() > 0; waited++) {
        if (waited % 50 == 0)
            Debug_Print("Waiting for skin threads to clear (%d)\n", skin->ScriptThreads.load());
        Thread_Sleep(20);
    }
    MUTEX_LOCK(skin->Lock);
    // The list is detached under the lock and freed outside it, so BDialog_Bind is never called
    // while the skin lock is held. Lookups made in the meantime see an empty registry.
    SkinDialog* dialogs = skin->Dialogs;
    skin->Dialogs = nullptr;
    MUTEX_UNLOCK(skin->Lock);
    while (SkinDialog* dialog = dialogs) {
        dialogs = dialog->Next;
        if (dialog->Bound) BDialog_Bind(dialog->Window, nullptr);
        freeDialog(dialog);
    }
    // Keywords in Scripts are left in place; only Skin_Delete removes the script list.
    XML_Clear(skin->Document);
    return 1;
}

void Skin_Delete(Skin** skin) {
    CHECK_POINTER(skin);
    CHECK_HANDLE(*skin, SkinTag);
    Skin* doomed = *skin;
    // Runs first, so the threads are gone and the dialogs freed before the list, the document and
    // the locks that Reset itself uses are deleted.
    Skin_Reset(doomed);
    ScriptList_Delete(&doomed->Scripts);
    XML_Delete(&doomed->Document);
    Mutex_Delete(&doomed->FileLock);
    Mutex_Delete(&doomed->Lock);
    *skin = (Skin*)MEMORY_FREE(doomed, sizeof(Skin));
}

// ---- Configure --------------------------------------------------------------------------

int Skin_Load(Skin* skin, FFS* container, const char* entry) {
    CHECK_HANDLE(skin, SkinTag);
    CHECK_POINTER(entry);
    // Kept even when loading fails; null makes every later file and image read use the
    // process-wide container.
    skin->Container = container;
    uint8_t* text = nullptr;
    int64_t size = 0;
    if (!Skin_LoadFile(skin, entry, &text, &size)) return 0;
    int loaded = XML_LoadString(skin->Document, (const char*)text);
    // Frees size + 1 bytes, matching the extra byte Skin_LoadFile allocated.
    MEMORY_FREE(text, size + 1);
    if (!loaded) Debug_Print("Unable to parse [%s]\n", entry);
    return loaded;
}

int Skin_SetLanguage(Skin* skin, const char* code) {
    CHECK_HANDLE(skin, SkinTag);
    CHECK_POINTER(code);
    // The language is written under the lock because findString copies it under the same lock from
    // other threads.
    MUTEX_LOCK(skin->Lock);
    String_Copy(skin->Language, code, sizeof skin->Language);
    MUTEX_UNLOCK(skin->Lock);
    return 1;
}

int Skin_GetScriptList(Skin* skin, ScriptList** list) {
    CHECK_HANDLE(skin, SkinTag);
    CHECK_POINTER(list);
    *list = skin->Scripts;
    return 1;
}

int Skin_SetCommandHandler(Skin* skin, const char* dialog, void* context,
                           SkinCommandHandler handler) {
    CHECK_HANDLE(skin, SkinTag);
    CHECK_POINTER(dialog);
    // Registers the dialog when it is missing, so a handler can be set before the dialog is ever
    // bound.
    SkinDialog* record = Skin_OpenDialog(skin, dialog);
    MUTEX_LOCK(skin->Lock);
    record->Context = context;
    record->Handler = handler;
    MUTEX_UNLOCK(skin->Lock);
    return 1;
}

// ---- Settings, options and strings -----------------------------------------------------

// The decoded text at the path; 0 when absent or too long for the buffer.
static int readPath(Skin* skin, const char* path, char* buffer, int size) {
    // An element with no text gives 1 and an empty buffer. Only an absent path, or text that does
    // not decode into size bytes, gives 0.
    buffer[0] = 0;
    XMLNode* node;
    if (!XML_FindPath(skin->Document, path, &node)) return 0;
    const char* raw = nullptr;
    XML_GetText(skin->Document, node, &raw);
    if (!raw) return 1;
    if (XML_Decode(raw, buffer, size)) return 1;
    Debug_Print("Value too long for its buffer [%s]\n", path);
    buffer[0] = 0;
    return 0;
}

static int readSection(Skin* skin, const char* section, const char* name, const char* message,
                       char* buffer, int size) {
    CHECK_HANDLE(skin, SkinTag);
    CHECK_POINTER(name);
    CHECK_POINTER(buffer);
    // Checked before buffer[0] is written, so a zero size touches nothing.
    if (size <= 0) return 0;
    char path[SKIN_TEXT_SIZE];
    // For example, section "User" and name "Scale" make "Application.User.Scale"; a path longer
    // than the 320-byte buffer fails here.
    if (!String_Format(path, sizeof path, "Application.%s.%s", section, name)) return 0;
    XMLNode* node;
    // This lookup exists only to log the missing path with the caller's message; readPath searches
    // the path again.
    if (!XML_FindPath(skin->Document, path, &node)) {
        Debug_Print(message, path);
        buffer[0] = 0;
        return 0;
    }
    return readPath(skin, path, buffer, size);
}

int Skin_GetUserSetting(Skin* skin, const char* name, char* buffer, int size) {
    return readSection(skin, "User", name, "Unable to find setting [%s]\n", buffer, size);
}

int Skin_GetOption(Skin* skin, const char* name, char* buffer, int size) {
    return readSection(skin, "Option", name, "Unable to find option [%s]\n", buffer, size);
}

int Skin_GetOptionBool(Skin* skin, const char* name, int defaultValue) {
    char text[SKIN_TEXT_SIZE];
    // A missing option, or one too long for the buffer, returns defaultValue without parsing
    // anything.
    if (!Skin_GetOption(skin, name, text, sizeof text)) return defaultValue;
    int value;
    String_ToBool(text, &value, defaultValue);
    return value;
}

// Reads the context under the lock because Skin_SetCommandHandler may write it from another
// thread. A null dialog gives a null context.
static void* contextOf(Skin* skin, SkinDialog* dialog) {
    if (!dialog) return nullptr;
    MUTEX_LOCK(skin->Lock);
    void* context = dialog->Context;
    MUTEX_UNLOCK(skin->Lock);
    return context;
}

// Expands a decoded template into the buffer; the skin lock is not held, so
// keywords may come back to the skin.
static int expand(Skin* skin, SkinDialog* dialog, const char* decoded, char* buffer, int size) {
    // Any 0 from the script list, whether from a full output or a callback ending the expansion,
    // becomes a failure for the caller.
    return ScriptList_Process(skin->Scripts, contextOf(skin, dialog), decoded,
                              String_Length(decoded), buffer, size, nullptr, nullptr);
}

// Finds the string in the current language, else in the fallback language.
static int findString(Skin* skin, const char* name, char* code, char* raw, int size) {
    // The code is copied once under the lock, so both lookups and the caller's log line agree even
    // if Skin_SetLanguage runs meanwhile.
    MUTEX_LOCK(skin->Lock);
    String_Copy(code, skin->Language, SKIN_LANGUAGE_SIZE);
    MUTEX_UNLOCK(skin->Lock);
    const char* languages[] = {code, FallbackLanguage};
    for (const char* language : languages) {
        char path[SKIN_TEXT_SIZE];
        XMLNode* node;
        // With language "FR" and name "Title", this tries "Application.Language.FR.Title" and then
        // "Application.Language.US.Title". A failed format or a missing node moves on to the next
        // language.
        if (!String_Format(path, sizeof path, "Application.Language.%s.%s", language, name) ||
            !XML_FindPath(skin->Document, path, &node))
            continue;
        const char* text = nullptr;
        XML_GetText(skin->Document, node, &text);
        // The first language that has the element wins, even if its text fails to decode into 1024
        // bytes; the fallback is not tried in that case.
        return XML_Decode(text ? text : "", raw, size);
    }
    return 0;
}

static int getString(Skin* skin, SkinDialog* dialog, const char* name, char* buffer, int size) {
    // Emptied first so that every failure leaves an empty buffer. This assumes size > 0, which
    // every caller ensures.
    buffer[0] = 0;
    char code[SKIN_LANGUAGE_SIZE], raw[SKIN_TEMPLATE_SIZE];
    if (!findString(skin, name, code, raw, sizeof raw)) {
        Debug_Print("Unable to find string [%s][%s]\n", code, name);
        return 0;
    }
    if (!expand(skin, dialog, raw, buffer, size)) {
        Debug_Print("Unable to script process [%s][%s]\n", code, name);
        buffer[0] = 0;
        return 0;
    }
    return 1;
}

int Skin_GetString(Skin* skin, const char* dialog, const char* name, char* buffer, int size) {
    CHECK_HANDLE(skin, SkinTag);
    CHECK_POINTER(dialog);
    CHECK_POINTER(name);
    CHECK_POINTER(buffer);
    if (size <= 0) return 0;
    buffer[0] = 0;
    // Skin_FindDialog never registers, so a string asked for an unknown dialog fails instead of
    // creating one.
    SkinDialog* record = Skin_FindDialog(skin, dialog);
    if (!record) {
        Debug_Print("Unable to find dialog [%s]\n", dialog);
        return 0;
    }
    return getString(skin, record, name, buffer, size);
}

int Skin_ProcessText(Skin* skin, SkinDialog* dialog, char* text, int size) {
    CHECK_HANDLE(skin, SkinTag);
    CHECK_POINTER(text);
    // Decoding into a separate buffer lets the expansion write back into text without input and
    // output overlapping. A decoded text over 1024 bytes fails.
    char decoded[SKIN_TEMPLATE_SIZE];
    if (size <= 0 || !XML_Decode(text, decoded, sizeof decoded) ||
        !expand(skin, dialog, decoded, text, size)) {
        Debug_Print("Unable to process string [%.200s]\n", text);
        if (size > 0) text[0] = 0;
        return 0;
    }
    return 1;
}

// ---- Files and images ---------------------------------------------------------------------

int Skin_LoadFile(Skin* skin, const char* entry, uint8_t** buffer, int64_t* size) {
    CHECK_HANDLE(skin, SkinTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(buffer);
    CHECK_POINTER(size);
    *buffer = nullptr;
    *size = 0;
    // Held across the size query and the read because the container has one read position.
    MUTEX_LOCK(skin->FileLock);
    FFS* container = skin->Container;
    int64_t length = 0;
    int result = 0;
    if (!container && !FFS_GetGlobal(&container)) {
        Debug_Print("Unable to get size [%s]\n", entry);
    } else if (!FFS_GetSize(container, entry, &length) || length < 0 ||
               length > FFS_MAX_ENTRY_SIZE) {
        Debug_Print("Unable to get size [%s]\n", entry);
    } else {
        // One byte beyond the entry, which callers release with size + 1.
        auto* bytes = (uint8_t*)MEMORY_ALLOC(length + 1);
        if (FFS_Read(container, entry, bytes, length)) {
            *buffer = bytes;
            *size = length;
            result = 1;
        } else {
            Debug_Print("Unable to load [%s]\n", entry);
            MEMORY_FREE(bytes, length + 1);
        }
    }
    MUTEX_UNLOCK(skin->FileLock);
    return result;
}

static int decodeImage(Skin* skin, const char* entry, Bitmap** bitmap) {
    uint8_t* bytes;
    int64_t size;
    if (!Skin_LoadFile(skin, entry, &bytes, &size)) {
        Debug_Print("Failed to load required object [%s]\n", entry);
        return 0;
    }
    Bitmap_Create(bitmap);
    // The ending is matched without regard to case, so "A.JPG" is decoded as JPEG while "a.jpeg"
    // goes to the bitmap decoder.
    int jpeg = String_EndsWithNoCase(entry, ".jpg");
    int decoded =
        jpeg ? Jpeg_DecodeToBitmap(*bitmap, bytes, size) : Bitmap_DecodeBMP(*bitmap, bytes, size);
    MEMORY_FREE(bytes, size + 1);
    if (!decoded) {
        Debug_Print(jpeg ? "Failed to decode jpg [%s]:%d\n" : "Failed to decode bitmap [%s]:%d\n",
                    entry, (int)size);
        Bitmap_Destroy(bitmap);
        return 0;
    }
    return 1;
}

int Skin_LoadImage(Skin* skin, const char* entry, Bitmap** bitmap) {
    return Skin_LoadImageScaled(skin, entry, 1, bitmap);
}

// "name.ext" becomes "name@2x.ext"; 0 when it does not fit.
static int doubleName(const char* entry, char* buffer, int size) {
    const char* dot = nullptr;
    String_FindLastChar(entry, '.', &dot);
    const char* slash = nullptr;
    String_FindLastChar(entry, '/', &slash);
    if (!dot || (slash && slash > dot)) return String_Format(buffer, size, "%s@2x", entry);
    return String_Format(buffer, size, "%.*s@2x%s", (int)(dot - entry), entry, dot);
}

int Skin_LoadImageScaled(Skin* skin, const char* entry, int scale, Bitmap** bitmap) {
    CHECK_HANDLE(skin, SkinTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(bitmap);
    *bitmap = nullptr;
    // Any scale other than 2, including 0 and 1, loads the entry as named.
    if (scale != 2) return decodeImage(skin, entry, bitmap);
    char doubled[SKIN_TEXT_SIZE];
    int64_t size;
    FFS* container = skin->Container;
    // Only the size probe runs under FileLock; decodeImage takes the lock again through
    // Skin_LoadFile. A name that does not fit, a missing container or a missing entry all fall
    // back to scaling the single image.
    MUTEX_LOCK(skin->FileLock);
    int haveDouble = doubleName(entry, doubled, sizeof doubled) &&
                     (container || FFS_GetGlobal(&container)) &&
                     FFS_GetSize(container, doubled, &size);
    MUTEX_UNLOCK(skin->FileLock);
    if (haveDouble) return decodeImage(skin, doubled, bitmap);
    Bitmap* single;
    if (!decodeImage(skin, entry, &single)) return 0;
    Bitmap_Create(bitmap);
    // The single-size image is freed whether or not doubling succeeds; on failure the new bitmap
    // is destroyed too.
    int scaled = Bitmap_ScaleWhole(single, 2, *bitmap);
    Bitmap_Destroy(&single);
    if (!scaled) Bitmap_Destroy(bitmap);
    return scaled;
}

// ---- The registry -------------------------------------------------------------------------

static SkinDialog* findDialogLocked(Skin* skin, const char* name) {
    // The comparison ignores case and stops at the first match in the newest-first list.
    for (SkinDialog* d = skin->Dialogs; d; d = d->Next)
        if (String_EqualNoCase(d->Name, name)) return d;
    return nullptr;
}

SkinDialog* Skin_FindDialog(Skin* skin, const char* name) {
    CHECK_HANDLE(skin, SkinTag);
    CHECK_POINTER(name);
    MUTEX_LOCK(skin->Lock);
    SkinDialog* found = findDialogLocked(skin, name);
    MUTEX_UNLOCK(skin->Lock);
    return found;
}

SkinDialog* Skin_OpenDialog(Skin* skin, const char* name) {
    CHECK_HANDLE(skin, SkinTag);
    CHECK_POINTER(name);
    // The lookup and the insertion share one lock, so two threads opening the same name get a
    // single record.
    MUTEX_LOCK(skin->Lock);
    SkinDialog* dialog = findDialogLocked(skin, name);
    if (!dialog) {
        dialog = MEMORY_NEW(SkinDialog);
        String_Copy(dialog->Name, name, sizeof dialog->Name);
        BDialog_Create(&dialog->Window);
        BDialog_SetName(dialog->Window, dialog->Name);
        // Every registered dialog's paints come back to Skin_Prepaint with this skin as context.
        BDialog_SetPrepaint(dialog->Window, Skin_Prepaint, skin);
        dialog->Next = skin->Dialogs;
        skin->Dialogs = dialog;
    }
    MUTEX_UNLOCK(skin->Lock);
    return dialog;
}

static SkinControl* findControlLocked(SkinDialog* dialog, const char* id) {
    for (SkinControl* c = dialog->Controls; c; c = c->Next)
        if (String_EqualNoCase(c->Id, id)) return c;
    return nullptr;
}

SkinControl* Skin_RegisterControl(Skin* skin, SkinDialog* dialog, const char* id) {
    CHECK_HANDLE(skin, SkinTag);
    CHECK_POINTER(dialog);
    CHECK_POINTER(id);
    MUTEX_LOCK(skin->Lock);
    SkinControl* control = findControlLocked(dialog, id);
    if (!control) {
        Debug_Print("Unable to find ID for control [%s] - allocating\n", id);
        control = MEMORY_NEW(SkinControl);
        String_Copy(control->Id, id, sizeof control->Id);
        // Numbers come from the dialog's counter and are never reused within the dialog;
        // Skin_OnButton finds controls by them.
        control->Number = dialog->NextNumber++;
        control->Next = dialog->Controls;
        dialog->Controls = control;
    }
    MUTEX_UNLOCK(skin->Lock);
    return control;
}

XMLNode* Skin_FindSection(Skin* skin, const char* dialog, const char* section) {
    CHECK_HANDLE(skin, SkinTag);
    XML* document = skin->Document;
    XMLNode* child;
    if (!XML_FindPathChildren(document, "Application", &child)) return nullptr;
    XMLNode* match = nullptr;
    // Advances only while there is no match, and stops when no sibling follows, so the first
    // "Dialog" element whose Name matches without regard to case wins.
    for (; child && !match;) {
        const char* name = nullptr;
        char value[SKIN_NAME_SIZE];
        if (XML_GetName(document, child, &name) && name && String_EqualNoCase(name, "Dialog") &&
            XML_GetAttribute(document, child, "Name", value, sizeof value) &&
            String_EqualNoCase(value, dialog))
            match = child;
        else if (!XML_NextSibling(document, child, &child))
            break;
    }
    if (!match) {
        Debug_Print("Unable to find dialog [%s]\n", dialog);
        return nullptr;
    }
    XMLNode* found;
    if (!XML_FindChild(document, match, section, 0, &found)) {
        Debug_Print("Unable to find section [%s] for dialog [%s]\n", section, dialog);
        return nullptr;
    }
    XMLNode* first;
    if (!XML_FirstChild(document, found, &first)) {
        Debug_Print("Unable to get child section [%s] for dialog [%s]\n", section, dialog);
        return nullptr;
    }
    // The dialog is registered only once both the section and its first child exist, so
    // Skin_BindDialog's lookup that follows finds a record.
    Skin_OpenDialog(skin, dialog);
    return first;
}

// ---- Building a dialog ----------------------------------------------------------------------

static void buildControl(Skin* skin, SkinDialog* dialog, XMLNode* element, const char* type) {
    char id[SKIN_NAME_SIZE];
    // A control without an ID, or with an empty one, is logged and skipped; the other controls are
    // still built.
    if (!XML_GetAttribute(skin->Document, element, "ID", id, sizeof id) || !id[0]) {
        Debug_Print("Control needs an ID [%s:%s]\n", dialog->Name, type);
        return;
    }
    int kind = SkinBuild_ControlType(type);
    if (!kind) {
        Debug_Print("Unknown control type [%s]\n", type);
        return;
    }
    SkinControl* control = Skin_RegisterControl(skin, dialog, id);
    // The object is created once per record. When a dialog is bound again, the existing object is
    // reused and only its settings are applied again. If BDialog_AddControl fails, Object stays
    // null so a later build tries again.
    if (!control->Object) {
        void* object = nullptr;
        if (!BDialog_AddControl(dialog->Window, control->Number, kind, id, &object)) return;
        // The click handler is attached before the object is published in the record.
        if (kind == BCONTROL_BUTTON) BButton_SetClickHandler((BButton*)object, Skin_OnButton, skin);
        MUTEX_LOCK(skin->Lock);
        control->Type = kind;
        control->Object = object;
        MUTEX_UNLOCK(skin->Lock);
    } else if (control->Type != kind) {
        Debug_Print("Control [%s] is already a control of another type\n", id);
        return;
    }
    // The settings are applied under the dialog's lock because paints hold that lock while they
    // draw the control objects.
    MUTEX_LOCK(dialog->Window->Lock);
    SkinBuild_ApplyControl(skin, dialog, control, element);
    MUTEX_UNLOCK(dialog->Window->Lock);
}

int Skin_SetScale(Skin* skin, int scale) {
    CHECK_HANDLE(skin, SkinTag);
    // A change affects only the dialogs bound afterwards; 0 leaves the choice to the first
    // binding.
    if (scale != 0 && scale != 1 && scale != 2) {
        Debug_Print("Unknown scale (%d): 1, 2 or 0 for the screen's\n", scale);
        return 0;
    }
    skin->Scale = scale;
    return 1;
}

// The skin's own choice, else the screen's. Runs on the window thread (it
// asks the display), so it is decided at the first binding.
int Skin_GetScale(Skin* skin) {
    CHECK_HANDLE(skin, SkinTag);
    // Once set, the scale is cached, so the user setting and the screen are consulted only once.
    if (skin->Scale) return skin->Scale;
    char text[SKIN_TEXT_SIZE];
    int64_t scale = 0;
    if (Skin_GetUserSetting(skin, "Scale", text, sizeof text)) {
        scale = String_ToInt(text);
        if (scale != 0 && scale != 1 && scale != 2)
            Debug_Print("Unknown scale [%s] in the settings: the screen decides\n", text);
        // A setting of "3" is logged and then left to the screen, "0" goes to the screen silently,
        // and a missing setting goes to the screen as well.
        if (scale != 1 && scale != 2) scale = 0;
    }
    skin->Scale = scale ? (int)scale : PlatformUI_DefaultScale();
    return skin->Scale;
}

int Skin_BindDialog(Skin* skin, PlatformWindow* window, const char* name) {
    CHECK_HANDLE(skin, SkinTag);
    CHECK_POINTER(name);
    XMLNode* general = Skin_FindSection(skin, name, "General");
    if (!general) return 0;
    // Not null here, because Skin_FindSection has just registered the dialog.
    SkinDialog* dialog = Skin_FindDialog(skin, name);
    // Before any image is loaded: the images arrive at the dialog's scale.
    BDialog_SetScale(dialog->Window, Skin_GetScale(skin));
    if (window && !BDialog_Bind(dialog->Window, window)) {
        Debug_Print("Unable to bind dialog [%s] to its window\n", name);
        return 0;
    }
    MUTEX_LOCK(skin->Lock);
    // Recorded even when window is null, so scripts started later get the same window, or none.
    dialog->Bound = window;
    MUTEX_UNLOCK(skin->Lock);
    SkinBuild_ApplyGeneral(skin, dialog, window, general);
    // A dialog without a "Control" section makes Skin_FindSection return null, and no controls are
    // built.
    for (XMLNode* node = Skin_FindSection(skin, name, "Control"); node;) {
        int kind = 0;
        const char* type = nullptr;
        // Only element nodes become controls; other node kinds such as text are skipped.
        if (XML_GetKind(skin->Document, node, &kind) && kind == XMLNODE_ELEMENT &&
            XML_GetName(skin->Document, node, &type) && type)
            buildControl(skin, dialog, node, type);
        if (!XML_NextSibling(skin->Document, node, &node)) break;
    }
    if (window) BDialog_Shape(dialog->Window);
    Skin_RunScript(skin, window, name, "Startup");
    return 1;
}

// ---- Buttons ------------------------------------------------------------------------------

int Skin_Push(Skin* skin, const char* dialog, const char* id) {
    CHECK_HANDLE(skin, SkinTag);
    CHECK_POINTER(dialog);
    CHECK_POINTER(id);
    SkinDialog* record = Skin_FindDialog(skin, dialog);
    if (!record) {
        Debug_Print("Unable to find dialog [%s]\n", dialog);
        return 0;
    }
    // An unknown id registers a new record with Type 0, so nothing runs and the call still returns
    // 1.
    SkinControl* control = Skin_RegisterControl(skin, record, id);
    MUTEX_LOCK(skin->Lock);
    int isButton = control->Type == BCONTROL_BUTTON;
    PlatformWindow* window = record->Bound;
    MUTEX_UNLOCK(skin->Lock);
    // Runs the script named by the dialog's name followed by the control's id, as a click would.
    if (isButton) Skin_RunScript(skin, window, record->Name, control->Id);
    return 1;
}

int Skin_SetChecked(Skin* skin, const char* dialog, const char* id, int checked) {
    CHECK_HANDLE(skin, SkinTag);
    CHECK_POINTER(dialog);
    CHECK_POINTER(id);
    SkinDialog* record = Skin_FindDialog(skin, dialog);
    if (!record) {
        Debug_Print("Unable to find dialog [%s]\n", dialog);
        return 0;
    }
    SkinControl* control = Skin_RegisterControl(skin, record, id);
    MUTEX_LOCK(skin->Lock);
    // The object is read under the skin lock but changed only after that lock is released and
    // under the dialog's lock, which keeps the lock order dialog, then skin. Unknown or non-button
    // controls return 1 untouched.
    auto* button = control->Type == BCONTROL_BUTTON ? (BButton*)control->Object : nullptr;
    MUTEX_UNLOCK(skin->Lock);
    if (!button) return 1;
    MUTEX_LOCK(record->Window->Lock);
    BButton_SetChecked(button, checked);
    MUTEX_UNLOCK(record->Window->Lock);
    return 1;
}

void Skin_OnButton(BDialog* window, int number, void* context) {
    auto* skin = (Skin*)context;
    CHECK_HANDLE(skin, SkinTag);
    MUTEX_LOCK(skin->Lock);
    // The dialog is matched by its BDialog pointer and the control by its number. Both records
    // remain valid after the unlock until Skin_Reset.
    SkinDialog* dialog = skin->Dialogs;
    while (dialog && dialog->Window != window)
        dialog = dialog->Next;
    SkinControl* control = dialog ? dialog->Controls : nullptr;
    while (control && control->Number != number)
        control = control->Next;
    MUTEX_UNLOCK(skin->Lock);
    if (!dialog) {
        Debug_Print("Unable to find dialog for callback (%d)\n", number);
        return;
    }
    if (!control) {
        Debug_Print("Unable to find control for callback (%d)\n", number);
        return;
    }
    Skin_RunScript(skin, dialog->Bound, dialog->Name, control->Id);
}

// ---- Before each paint ----------------------------------------------------------------------

struct Refresh {
    // A copy of one control's type, object and string name, taken so that expansion runs without
    // the registry lock.
    int Type;
    void* Object;
    char Contents[SKIN_TEXT_SIZE];
};

void Skin_Prepaint(BDialog* window, void* context) {
    auto* skin = (Skin*)context;
    CHECK_HANDLE(skin, SkinTag);
    // The paint holds the dialog's lock; the registry is copied out under the
    // skin's so that keywords run without it.
    std::vector<Refresh> refreshes;
    MUTEX_LOCK(skin->Lock);
    SkinDialog* dialog = skin->Dialogs;
    while (dialog && dialog->Window != window)
        dialog = dialog->Next;
    for (SkinControl* c = dialog ? dialog->Controls : nullptr; c; c = c->Next) {
        // Only controls that name a string and have a built object are refreshed.
        if (!c->Contents[0] || !c->Object) continue;
        Refresh refresh{c->Type, c->Object, {}};
        String_Copy(refresh.Contents, c->Contents, sizeof refresh.Contents);
        refreshes.push_back(refresh);
    }
    MUTEX_UNLOCK(skin->Lock);
    for (const Refresh& r : refreshes) {
        char text[SKIN_TEXT_SIZE];
        // A failed lookup or expansion leaves text empty, and that empty text is still applied to
        // the control below.
        getString(skin, dialog, r.Contents, text, sizeof text);
        switch (r.Type) {
        case BCONTROL_STATIC: {
            auto* label = (BStatic*)r.Object;
            // An unchanged text leaves an idle window quiet.
            if (!label->Text || !String_Equal(label->Text, text)) BStatic_SetText(label, text);
            break;
        }
        case BCONTROL_BUTTON:
            // Buttons take no text here, but any keywords in their string are still expanded each
            // paint.
            break;
        case BCONTROL_PROGRESS:
            BProgress_SetValue((BProgress*)r.Object, String_ToFloat(text));
            break;
        case BCONTROL_ANIM:
            BAnim_SetValue((BAnim*)r.Object, String_ToFloat(text));
            break;
        default:
            Debug_Print("Unknown control type for prepaint (%d:%s:%s)\n", r.Type, dialog->Name,
                        r.Contents);
        }
    }
}
