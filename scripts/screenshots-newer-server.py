#!/usr/bin/env python3
"""A scripted build server of the newer messages for the screenshots of the client: it logs
anyone in, lists Hello, answers the announcement, and has three builds of Hello on record; a
build asked for fails with a compiler's error. Usage: screenshots-newer-server.py PORT"""

import base64
import socket
import struct
import sys
import threading

LOG = """cc -Wall -c parser.c
cc -Wall -c main.c
main.c: In function 'main':
main.c:12:5: warning: unused variable 'count' [-Wunused-variable]
   12 |     int count = 0;
      |     ^~~
main.c:18:20: error: expected ';' before '}' token
   18 |     return report()
      |                    ^
      |                    ;
   19 | }
      | ~
make: *** [Makefile:8: main.o] Error 1
"""

RECORDS = [
    ["14", "Hello", "demo", "2026-12-18T21:20:04+00:00", "2026-12-18T21:20:19+00:00", "15", "failed",
     "compile", "2", "3f2a1b7 Report the totals"],
    ["13", "Hello", "anna", "2026-12-18T17:02:41+00:00", "2026-12-18T17:03:30+00:00", "49", "built", "done", "",
     "9e1d2c3 Parse the options"],
    ["12", "Hello", "bob", "2026-12-18T11:45:10+00:00", "2026-12-18T11:45:58+00:00", "48", "cancelled", "compile",
     "", "51aa0e4 Start the parser"],
    ["11", "Hello", "anna", "2026-12-17T16:30:00+00:00", "2026-12-17T16:31:02+00:00", "62", "built", "done", "",
     "0c3b9f8 First version"],
]


def frame(text):
    body = text.encode()
    return struct.pack(">i", len(body)) + body


def serve(conn):
    buffer = b""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        buffer += data
        while len(buffer) >= 4:
            (length,) = struct.unpack(">i", buffer[:4])
            if len(buffer) < 4 + length:
                break
            message = buffer[4:4 + length].decode()
            buffer = buffer[4 + length:]
            conn.sendall(b"".join(frame(m) for m in answer(message)))


def answer(message):
    if message.startswith("LOGIN "):
        return ["WPASS !"]
    if message.startswith("PASSW "):
        return ["LOG Hello, Demo User", "SRVVER  1.00.00.11", "PRJLIST", "PRJNAME Hello", "EPRJLIST"]
    if message == "RYXCAPS 1":
        return ["RYXCAPS 1"]
    if message == "BUILD Hello":
        return (["BUILDSTART Hello", "BUILDNUM 14", "LOG Hello: Building begin..."] +
                ["OUT " + line for line in LOG.splitlines()] + ["ERRBUILD", "BUILDEND"])
    if message.startswith("HISTORY "):
        return ["HISTREC " + "\t".join(r) for r in RECORDS] + ["EHISTORY"]
    if message.startswith("GETLOG "):
        return ["LOGDATA " + base64.b64encode(LOG.encode()).decode(), "ENDLOG"]
    return ["ERRCMD " + message[:199]]


def main():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", int(sys.argv[1])))
    server.listen()
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
