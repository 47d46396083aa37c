// Manager: the engine's root object and its one worker thread.
//
// It owns the services every torrent shares (address filter, resume store,
// file storage, block cache, HTTP client, traffic shaper, connection log, a
// random generator and a SHA-1 context), the chain of torrent objects (each a
// Base), the TCP and UDT listeners and the incoming connections not yet
// matched to a torrent. It also makes the engine's peer id, tracker key and
// user agent.
//
// The engine loop waits between passes on the stop event and on a readiness
// poller that the listeners, the pending connections and any peer connection
// (Manager_WatchTransport) are registered with, so work that arrives is
// served at once. The wait is at most 1 ms while a connection or an announce
// is under way; when nothing is, up to the next status line, at most 100 ms
// (the engine's timers count whole seconds). One pass: listener set-up when the settings
// changed, up to 11 accepts, the pending incoming connections, the connecting
// count, the shaper refill and every torrent's periodic work; at most once a
// second the status lines, written only while a torrent runs.
//
// Services whose modules are not part of the build yet (the UPnP thread, the
// DHT node, the local HTTP server and its streaming front) are absent and
// named once in the log at creation; their accessors answer null. Incoming
// handshakes are read by the peer connection module, which plugs in through
// ManagerPeerOps; without it accepted connections wait until their
// handshake time-out and are closed.
//
// Locks: the manager mutex serialises start and stop; the object-list mutex
// guards the chain, its reference counts and removal tags and is released
// while a torrent works; the shared buffer has a mutex of its own. The
// connecting and handshake counts belong to the engine thread.
#pragma once
#include <cstdint>

#include "BASE/engine.h"

// ---- Create and delete ----------------------------------------------------------

int Manager_Create(Manager** manager);
// Stops the thread, stops and removes every torrent, frees everything.
void Manager_Destroy(Manager** manager);

// ---- Start and stop --------------------------------------------------------------

int Manager_SetRunning(Manager* manager, int running);
int Manager_IsRunning(Manager* manager);
// One pass of the engine loop on the caller's thread, for tests and tools
// that drive the engine themselves; refused while the thread runs.
int Manager_Step(Manager* manager);

// ---- Torrent objects ---------------------------------------------------------------

int Manager_AddObject(Manager* manager, ManagerObject** object);
// Tags the object for removal and stops its torrent; the object goes once
// nobody references it and its tracker has finished.
int Manager_RemoveObject(Manager* manager, ManagerObject* object);
int Manager_SetObjectValue(Manager* manager, ManagerObject* object, void* value);
int Manager_GetObjectValue(Manager* manager, ManagerObject* object, void** value);
int Manager_GetObjectCount(Manager* manager, int* count);

// ---- Settings ----------------------------------------------------------------------

// Listening settings: change them only while the manager is stopped.
int Manager_SetPort(Manager* manager, int port);
int Manager_SetBindAddress(Manager* manager, const uint8_t address[4]);
int Manager_GetBindAddress(Manager* manager, uint8_t address[4]);
// The range a listening port is drawn from when none is configured.
int Manager_SetRandomPortRange(Manager* manager, int low, int high);
// Allowed transport types (bit 1 "Normal", bit 2 "UDT").
int Manager_SetTransports(Manager* manager, int mask);
int Manager_SetPeerOps(Manager* manager, const ManagerPeerOps* ops);
// Up to 9 characters of peer-id prefix; makes a new peer id.
int Manager_SetAgent(Manager* manager, const char* agent);
int Manager_SetUserAgent(Manager* manager, const char* agent);
// Up to 79 characters mixed into the key.
int Manager_SetUniqueName(Manager* manager, const char* name);
int Manager_SetAllowLocalIP(Manager* manager, int allow);
int Manager_SetFastExtension(Manager* manager, int on);
// Connection flows (the peer module's bits): those accepted on incoming
// connections (all by default) and those tried, in the peer module's order,
// on outgoing ones ("Munge", "PE", "Normal" by default; a swarm may set its
// own). The outgoing set must not be empty.
int Manager_SetIncomingFlows(Manager* manager, int mask);
int Manager_SetOutgoingFlows(Manager* manager, int mask);
// How fast the swarms contact new candidates: a contact pass at most every
// `seconds` while a swarm has connections (5 by default; a swarm may set its
// own), opening up to `count` new connections (1 by default; 0: no limit
// but the others). No new attempt starts while more than `max` outgoing
// connections are being set up engine-wide (10 by default; 0: no limit).
int Manager_SetContactInterval(Manager* manager, int seconds);
int Manager_SetContactsPerPass(Manager* manager, int count);
int Manager_SetMaxConnecting(Manager* manager, int max);
