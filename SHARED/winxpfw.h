// Firewall entry: keeps the running program in the system firewall's list
// of programs allowed to accept connections, so that peers reach its
// listening port, and takes it out again at exit.
//
// The start-up calls Firewall_AddProgram, the teardown
// Firewall_RemoveProgram; both always succeed, since a machine without the
// firewall service (every Linux system) simply keeps no entry: the reason is
// logged and the program runs on. The lower operations work on a Firewall
// record that holds the current profile for the length of one operation.
#pragma once

struct PlatformFirewall;

struct Firewall {
    const char* ClassHandle;
    PlatformFirewall* Profile;
};

// ---- Program entry ----

// Lists the program's own file under `name` when it is not listed yet; 1.
int Firewall_AddProgram(const char* name);
// Takes the program's own file out of the list when it is listed; 1.
int Firewall_RemoveProgram(void);

// ---- Open and close ----

// `firewall` is the caller's record; Firewall_Open fills it in.
int Firewall_Open(Firewall* firewall);
void Firewall_Close(Firewall* firewall);

// ---- Operate ----

int Firewall_IsListed(Firewall* firewall, const char* path);
// 0 when the path is already listed.
int Firewall_Add(Firewall* firewall, const char* path, const char* name);
// 0 when the path is not listed.
int Firewall_Remove(Firewall* firewall, const char* path);
