#!/usr/bin/python3
"""libtorrent's own client, driven by scripts/bench, on 127.0.0.1 only.

    lt_client.py seed  TORRENT FOLDER [--check] [--rc4]   seeds until SIGTERM/SIGINT
                                                          or the end of its input
    lt_client.py leech TORRENT FOLDER [--peer PORT]... [--rc4]
    lt_client.py check TORRENT FOLDER                     checks existing data, then ends

Prints "PORT n" once listening, "SEEDING" when the seed is ready (at once:
the data is taken as complete, unless --check is given), and
"DONE seconds" when a download or a check is complete, timed from the
moment the torrent is added. DHT, local discovery, port mapping and uTP are
off; there are no rate limits. A seed reads lines "connect PORT" on its
input and calls 127.0.0.1:PORT (for a client that does not call peers on
the loopback address itself). Seeds use the library's high-performance seed
preset; a leecher keeps the library's defaults with room for many
connections, so that it downloads as fast as the library can. A leecher
without --peer finds its peers through the torrent's trackers only.
--rc4 requires the encrypted handshake with RC4 both ways, in and out.
"""
import os
import signal
import sys
import threading
import time

import libtorrent as lt

LOOPBACK_ONLY = {
    "listen_interfaces": "127.0.0.1:0",
    "outgoing_interfaces": "127.0.0.1",
    "enable_dht": False,
    "enable_lsd": False,
    "enable_upnp": False,
    "enable_natpmp": False,
    "enable_outgoing_utp": False,
    "enable_incoming_utp": False,
    "allow_multiple_connections_per_ip": True,
    "user_agent": "bench-peer",
    "download_rate_limit": 0,
    "upload_rate_limit": 0,
    "connections_limit": 500,
    "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification,
}

stopping = False


def say(text):
    print(text, flush=True)


def on_signal(number, frame):
    global stopping
    stopping = True


RC4_REQUIRED = {
    "out_enc_policy": int(lt.enc_policy.forced),
    "in_enc_policy": int(lt.enc_policy.forced),
    "allowed_enc_level": int(lt.enc_level.rc4),
    "prefer_rc4": True,
}


def session(seed, rc4=False):
    settings = lt.high_performance_seed() if seed else lt.default_settings()
    settings.update(LOOPBACK_ONLY)
    if rc4:
        settings.update(RC4_REQUIRED)
    # Hash on every core, as the engine it is compared with may.
    settings["hashing_threads"] = os.cpu_count() or 1
    return lt.session(settings)


def add(ses, torrent, folder, seed_mode):
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = folder
    if seed_mode:
        params.flags |= lt.torrent_flags.seed_mode
    params.max_connections = 500
    return ses.add_torrent(params)


def wait_complete(ses, handle, started, deadline, peers=()):
    """Waits for every piece to be present and checked; reconnects to the
    given peers while there is none."""
    last_connect = 0.0
    while time.time() < deadline and not stopping:
        status = handle.status()
        if status.is_seeding:
            return time.time() - started
        if status.errc.value() != 0:
            say("ERROR %s" % status.errc.message())
            return None
        if peers and status.num_peers == 0 and time.time() - last_connect > 1.0:
            for port in peers:
                handle.connect_peer(("127.0.0.1", port), 0)
            last_connect = time.time()
        ses.wait_for_alert(100)
        ses.pop_alerts()
    say("TIMEOUT %.1f%%" % (handle.status().progress * 100))
    return None


def read_commands(handle):
    """Lines "connect PORT" from the input; its end stops the seed."""
    global stopping
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "connect" and words[1].isdigit():
            handle.connect_peer(("127.0.0.1", int(words[1])), 0)
    stopping = True


def seed(torrent, folder, check, rc4):
    ses = session(True, rc4)
    started = time.time()
    handle = add(ses, torrent, folder, not check)
    say("PORT %d" % ses.listen_port())
    if wait_complete(ses, handle, started, time.time() + 600) is None:
        return 1
    say("SEEDING")
    threading.Thread(target=read_commands, args=(handle,), daemon=True).start()
    # Idle as a seed: wake once a second only to see whether to stop.
    while not stopping:
        time.sleep(1.0)
    return 0


def leech(torrent, folder, peers, rc4):
    ses = session(False, rc4)
    started = time.time()
    handle = add(ses, torrent, folder, False)
    say("PORT %d" % ses.listen_port())
    seconds = wait_complete(ses, handle, started, started + 3600, peers)
    if seconds is None:
        return 1
    say("DONE %.3f" % seconds)
    return 0


def check(torrent, folder):
    ses = session(False)
    started = time.time()
    handle = add(ses, torrent, folder, False)
    checked = None
    while time.time() < started + 3600 and not stopping:
        ses.wait_for_alert(20)
        for alert in ses.pop_alerts():
            if isinstance(alert, lt.torrent_checked_alert) and checked is None:
                checked = time.time() - started
        if checked is not None:
            # The check is over; the state settles a moment later.
            status = handle.status()
            if status.is_seeding:
                say("DONE %.3f" % checked)
                return 0
            if time.time() - started > checked + 2:
                say("INCOMPLETE %.1f%%" % (status.progress * 100))
                return 1
    return 1


def main(argv):
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    peers = [int(argv[i + 1]) for i in range(len(argv) - 1) if argv[i] == "--peer"]
    rc4 = "--rc4" in argv
    if len(argv) >= 4 and argv[1] == "seed":
        return seed(argv[2], argv[3], "--check" in argv, rc4)
    if len(argv) >= 4 and argv[1] == "leech":
        return leech(argv[2], argv[3], peers, rc4)
    if len(argv) >= 4 and argv[1] == "check":
        return check(argv[2], argv[3])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
