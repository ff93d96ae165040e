#!/usr/bin/python3
"""A RouterOS API client as remote units and scripts use it, written against
the published protocol with the standard library only. It runs one unit's
session against the service and exits non-zero at the first surprise.

Usage: routeros_client.py HOST USER PASSWORD
"""
import hashlib
import socket
import sys


def encode_length(n):
    if n < 0x80:
        return bytes([n])
    if n < 0x4000:
        return (n | 0x8000).to_bytes(2, "big")
    if n < 0x200000:
        return (n | 0xC00000).to_bytes(3, "big")
    if n < 0x10000000:
        return (n | 0xE0000000).to_bytes(4, "big")
    return b"\xf0" + n.to_bytes(4, "big")


class Api:
    def __init__(self, host):
        self.sock = socket.create_connection((host, 8728), timeout=10)
        self.tag = 0

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("connection closed")
            data += chunk
        return data

    def read_word(self):
        first = self.recv_exact(1)[0]
        if first < 0x80:
            n = first
        elif first < 0xC0:
            n = int.from_bytes(bytes([first & 0x3F]) + self.recv_exact(1), "big")
        elif first < 0xE0:
            n = int.from_bytes(bytes([first & 0x1F]) + self.recv_exact(2), "big")
        elif first < 0xF0:
            n = int.from_bytes(bytes([first & 0x0F]) + self.recv_exact(3), "big")
        else:
            n = int.from_bytes(self.recv_exact(4), "big")
        return self.recv_exact(n).decode("utf-8")

    def read_sentence(self):
        words = []
        while True:
            word = self.read_word()
            if not word:
                return words
            words.append(word)

    def talk(self, *words):
        """Sends a tagged command; returns (records, done attributes, trap message)."""
        self.tag += 1
        tag = str(self.tag)
        out = b""
        for word in list(words) + [".tag=" + tag]:
            raw = word.encode("utf-8")
            out += encode_length(len(raw)) + raw
        self.sock.sendall(out + b"\x00")
        records, trap = [], None
        while True:
            sentence = self.read_sentence()
            expect(sentence[-1] == ".tag=" + tag, "untagged sentence", sentence)
            kind, attrs = sentence[0], {}
            for word in sentence[1:-1]:
                name, _, value = word[1:].partition("=")
                attrs[name] = value
            if kind == "!re":
                records.append(attrs)
            elif kind == "!trap":
                trap = attrs.get("message")
            elif kind == "!done":
                return records, attrs, trap


def expect(ok, what, got):
    if not ok:
        print("FAIL: %s: %r" % (what, got))
        sys.exit(1)


def main():
    host, user, password = sys.argv[1:4]

    # The challenge form of the login.
    api = Api(host)
    _, done, trap = api.talk("/login")
    challenge = bytes.fromhex(done["ret"])
    response = "00" + hashlib.md5(b"\x00" + password.encode() + challenge).hexdigest()
    _, _, trap = api.talk("/login", "=name=" + user, "=response=" + response)
    expect(trap is None, "challenge login", trap)

    _, done, trap = api.talk("/ip/hotspot/user/add", "=name=PYCODE1", "=password=",
                             "=limit-uptime=2h", "=comment=120m|10|py-unit|1440m")
    expect(trap is None and done.get("ret", "").startswith("*"), "add", (done, trap))
    user_id = done["ret"]
    records, _, _ = api.talk("/ip/hotspot/user/print", "?name=PYCODE1",
                             "=.proplist=.id,limit-uptime,comment")
    expect(records == [{".id": user_id, "limit-uptime": "2h0m", "comment": "120m|10|py-unit|1440m"}],
           "print by name", records)
    _, _, trap = api.talk("/ip/hotspot/user/set", "=.id=" + user_id, "=limit-uptime=3h")
    expect(trap is None, "set", trap)
    _, _, trap = api.talk("/ip/hotspot/user/add", "=name=PYCODE1")
    expect(trap == "failure: already have user with this name", "duplicate", trap)
    _, _, trap = api.talk("/ip/hotspot/user/remove", "=.id=" + user_id)
    expect(trap is None, "remove", trap)
    records, _, _ = api.talk("/ip/hotspot/user/print")
    expect(records == [], "print after remove", records)
    records, _, _ = api.talk("/system/resource/print")
    expect(records and records[0].get("board-name") == "Quillet SBC", "resource", records)
    api.talk("/quit")

    # The plain form, on a new connection.
    api = Api(host)
    _, _, trap = api.talk("/ip/hotspot/user/print")
    expect(trap == "not logged in", "before login", trap)
    _, _, trap = api.talk("/login", "=name=" + user, "=password=" + password)
    expect(trap is None, "plain login", trap)
    records, _, _ = api.talk("/ip/hotspot/user/profile/print", "?name=default")
    expect(len(records) == 1 and records[0]["name"] == "default", "profile", records)
    print("ok")


if __name__ == "__main__":
    main()
