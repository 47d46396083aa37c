#!/usr/bin/python3
"""An independent BitTorrent client for the interop tests, on 127.0.0.1 only.

    lt_peer.py seed  TORRENT FOLDER SECONDS [--rc4]        serves until FOLDER/stop exists
    lt_peer.py leech TORRENT FOLDER PORT SECONDS [--rc4]   downloads from 127.0.0.1:PORT
    lt_peer.py make  CONTENT TORRENT PIECE_SIZE [URL]       writes a torrent of CONTENT

Prints "PORT n" once listening, "SEEDING" when the seed has checked its data,
and "DONE seconds" when the download is complete. "make" writes the torrent
the way the library makes them by default (a hybrid of both metadata
versions, with pad files that align each file to a piece), with URL as its
web seed when given, and prints "MADE". DHT, local discovery, port
mapping and uTP are off; several connections per address are allowed.

With --rc4 the client requires encryption both ways with RC4 only, and
prints "RC4" once it has a connection that is RC4-encrypted.
"""
import os
import sys
import time

import libtorrent as lt


def session(rc4):
    settings = {
        "listen_interfaces": "127.0.0.1:0",
        "outgoing_interfaces": "127.0.0.1",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "allow_multiple_connections_per_ip": True,
        "user_agent": "interop-peer",
        "alert_mask": lt.alert.category_t.error_notification,
    }
    if rc4:
        settings["out_enc_policy"] = int(lt.enc_policy.pe_forced)
        settings["in_enc_policy"] = int(lt.enc_policy.pe_forced)
        settings["allowed_enc_level"] = int(lt.enc_level.pe_rc4)
        settings["prefer_rc4"] = True
    return lt.session(settings)


class Rc4Watch:
    """Says "RC4" once a connection of the torrent is RC4-encrypted."""

    def __init__(self, rc4):
        self.pending = rc4

    def check(self, handle):
        if not self.pending:
            return
        for peer in handle.get_peer_info():
            if peer.flags & lt.peer_info.rc4_encrypted:
                say("RC4")
                self.pending = False
                return


def say(text):
    print(text, flush=True)


def add(ses, torrent, folder):
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = folder
    return ses.add_torrent(params)


def seed(torrent, folder, seconds, rc4):
    ses = session(rc4)
    watch = Rc4Watch(rc4)
    handle = add(ses, torrent, folder)
    say("PORT %d" % ses.listen_port())
    deadline = time.time() + seconds
    announced = False
    while time.time() < deadline and not os.path.exists(os.path.join(folder, "stop")):
        if not announced and handle.status().is_seeding:
            say("SEEDING")
            announced = True
        watch.check(handle)
        time.sleep(0.05)
    return 0


def leech(torrent, folder, port, seconds, rc4):
    ses = session(rc4)
    watch = Rc4Watch(rc4)
    handle = add(ses, torrent, folder)
    say("PORT %d" % ses.listen_port())
    started = time.time()
    deadline = started + seconds
    last_connect = 0.0
    while time.time() < deadline:
        status = handle.status()
        watch.check(handle)
        if status.is_seeding:
            say("DONE %.3f" % (time.time() - started))
            return 0
        if status.num_peers == 0 and time.time() - last_connect > 1.0:
            handle.connect_peer(("127.0.0.1", port), 0)
            last_connect = time.time()
        time.sleep(0.05)
    say("TIMEOUT %.1f%%" % (handle.status().progress * 100))
    return 1


def make(content, torrent, piece_size, url):
    files = lt.file_storage()
    lt.add_files(files, content)
    made = lt.create_torrent(files, piece_size)
    if url:
        made.add_url_seed(url)
    lt.set_piece_hashes(made, os.path.dirname(os.path.abspath(content)))
    with open(torrent, "wb") as out:
        out.write(lt.bencode(made.generate()))
    say("MADE")
    return 0


def main(argv):
    rc4 = "--rc4" in argv
    argv = [a for a in argv if a != "--rc4"]
    if len(argv) >= 4 and argv[1] == "seed":
        return seed(argv[2], argv[3], float(argv[4]) if len(argv) > 4 else 120, rc4)
    if len(argv) >= 5 and argv[1] == "make":
        return make(argv[2], argv[3], int(argv[4]), argv[5] if len(argv) > 5 else "")
    if len(argv) >= 5 and argv[1] == "leech":
        return leech(argv[2], argv[3], int(argv[4]), float(argv[5]) if len(argv) > 5 else 120, rc4)
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
