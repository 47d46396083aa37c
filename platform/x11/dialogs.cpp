#include "platform/x11/x11.h"

PlatformBoxAnswer X11_MessageBox(PlatformWindow* owner, const PlatformBoxRequest* request) {
    return PlatformHeadless_MessageBox(owner, request);
}
PlatformChoice X11_ChooseSaveFile(PlatformWindow* owner, const PlatformSaveRequest* request,
                                  char* path, int size) {
    return PlatformHeadless_ChooseSaveFile(owner, request, path, size);
}
PlatformChoice X11_ChooseFolder(PlatformWindow* owner, const char* title, const char* root,
                                const char* initial, char* path, int size) {
    return PlatformHeadless_ChooseFolder(owner, title, root, initial, path, size);
}
