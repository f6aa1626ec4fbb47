#!/usr/bin/env python3
"""A stand-in for a place-name service or a map server, on loopback.

Usage: place_standin.py FOLDER
Answers every GET from FOLDER/scenario.json ({"status": 200, "body": "...", "content_type": "..."}, read again
at each request), appends "GET <target> <User-Agent>" to FOLDER/requests.log and writes its port to FOLDER/port.
"""
import http.server
import json
import os
import sys

FOLDER = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(os.path.join(FOLDER, "requests.log"), "a") as log:
            log.write("GET %s %s\n" % (self.path, self.headers.get("User-Agent", "")))
        try:
            with open(os.path.join(FOLDER, "scenario.json")) as f:
                scenario = json.load(f)
        except (OSError, ValueError):
            scenario = {"status": 404, "body": ""}
        body = scenario.get("body", "").encode("utf-8")
        self.send_response(int(scenario.get("status", 200)))
        self.send_header("Content-Type", scenario.get("content_type", "application/json"))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(FOLDER, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.replace(os.path.join(FOLDER, "port.tmp"), os.path.join(FOLDER, "port"))
server.serve_forever()
