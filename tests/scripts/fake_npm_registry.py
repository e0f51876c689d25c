#!/usr/bin/env python3
"""A loopback npm registry for the set-up script's test: serves each .tgz in FOLDER as version
VERSION of the package named in FOLDER/<file>.name, and logs every request path to FOLDER/log.
A tarball named in FOLDER/cut is served cut in half under the whole file's integrity, as a
dropped connection would leave it; one named with " other" is served as FOLDER/<file>.other,
whole and under its own integrity, so that only a pinned digest can tell it apart.
Usage: fake_npm_registry.py FOLDER PORT_FILE"""
import base64
import hashlib
import http.server
import json
import os
import sys
import urllib.parse

folder, port_file = sys.argv[1], sys.argv[2]


def served(file, rules):
    if rules.get(file):
        return open(os.path.join(folder, file + ".other"), "rb").read()
    return open(os.path.join(folder, file), "rb").read()


def packages():
    out = {}
    for entry in os.listdir(folder):
        if entry.endswith(".name"):
            name, version = open(os.path.join(folder, entry)).read().split()
            out[name] = (version, entry[: -len(".name")])
    return out


def cut_rules():
    try:
        lines = open(os.path.join(folder, "cut")).read().split("\n")
    except FileNotFoundError:
        return {}
    return {l.split()[0]: l.split()[1:] == ["other"] for l in lines if l.strip()}


class Registry(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = urllib.parse.unquote(self.path.split("?")[0])
        with open(os.path.join(folder, "log"), "a") as log:
            log.write(path + "\n")
        pkgs, cut = packages(), cut_rules()
        base = f"http://127.0.0.1:{self.server.server_port}"
        name = path.lstrip("/")
        if name in pkgs:
            version, file = pkgs[name]
            data = served(file, cut)
            dist = {"tarball": f"{base}/{name}/-/{name.split('/')[-1]}-{version}.tgz",
                    "integrity": "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode()}
            doc = {"name": name, "dist-tags": {"latest": version},
                   "versions": {version: {"name": name, "version": version, "dist": dist}}}
            return self.send(json.dumps(doc).encode(), "application/json")
        for pkg, (version, file) in pkgs.items():
            if path == f"/{pkg}/-/{pkg.split('/')[-1]}-{version}.tgz":
                data = served(file, cut)
                if cut.get(file) is False:
                    data = data[: len(data) // 2]
                return self.send(data, "application/octet-stream")
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Registry)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_port))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
