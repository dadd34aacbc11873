"""Folders, moves, copies, downloads and uploads of the cloud drive client
tests, loaded by tests/cloud/cloud_service.py (handle() runs after the bearer
check, and for a write after the digest check, before cloud_site_routes.py).

The drive is the one of cloud_site_routes.py ("D1", folders I-DOCS, I-SUB,
I-MYF). What happens is told by the scenario member "transfer" (every key may
be left out):

  run        any text; a new value forgets every session, name and count
  names      {"<folder id>": ["<name>", ..]}: names the folder already holds
             (a create, move, copy or upload onto one answers 409
             nameAlreadyExists unless the upload replaces)
  chunks     {"<n>": <status> or "range"}: the n-th chunk PUT of the run
             (1-based, repetitions counted) is answered with that status
             (404 also forgets the session), or "range": 416 with the range
             the session expects next
  copy       [status texts]: the copy monitor's answers in order (the last
             one repeats); "failed:<code>" fails with that error code,
             "failed" without an error; without "copy" the copy answers 202
             with no Location
  moving     {"<item id>": "<name>"}: the name a moved item has (for the
             conflict check in the target folder; default: the item id)
  named      {"<item id>": "<name>"}: the name an item holds in the "names"
             of its folder, so that renaming it frees that name
  content    {"<item id>": {"size": n, "cut": k, "cut_again": bool}}: the
             item's content, n bytes of a fixed pattern; with cut, the first
             answer sends k bytes of the announced n and closes the
             connection; cut_again cuts the download URL's answer as well

Every item these routes answer carries "@microsoft.graph.downloadUrl" on this
site. Each upload PUT is checked against the Content-Range grammar of RFC
7233 ("bytes" SP first "-" last "/" complete, last >= first, last <
complete, as many body bytes as the range says, the complete length the same
for every chunk of a session, the first byte where the session stands), and
everything is logged to <work dir>/transfers.jsonl, one JSON object a line:

  {"event": "chunk", "session", "range", "length", "verdict"}
  {"event": "complete", "session", "name", "folder", "size", "sha256"}
  {"event": "cancel", "session", "known"}     (DELETE of an upload URL)
  {"event": "delete", "item"}                  (DELETE of an item)
  {"event": "patch", "item", "body"}, {"event": "copy", "item", "body", "prefer"},
  {"event": "create", "folder", "body"}, {"event": "small", "name", "query", "length"}
(numbers are written as decimal texts; bodies as the text received).
"""
import hashlib
import json
import os
import re
import sys
import threading
import urllib.parse

WORK = sys.argv[1]
LOG = os.path.join(WORK, "transfers.jsonl")
LOCK = threading.Lock()
STATE = {"run": None, "sessions": {}, "serial": 0, "puts": 0, "polls": 0, "cuts": {},
         "names": {}}
RANGE = re.compile(r"bytes ([0-9]+)-([0-9]+)/([0-9]+|\*)")
PATTERN = bytes((i * 7 + 3) % 256 for i in range(4096))
DRIVES = ("D1", "DRV-TEAM")


def content_bytes(size):
    return (PATTERN * (size // len(PATTERN) + 1))[:size]


def log(entry):
    with open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def plan(handler):
    transfer = handler.plan().get("transfer") or {}
    with LOCK:
        if transfer.get("run") != STATE["run"]:
            STATE.update(run=transfer.get("run"), sessions={}, puts=0, polls=0, cuts={},
                         names={k: list(v) for k, v in (transfer.get("names") or {}).items()})
    return transfer


def item_json(handler, item_id, name, parent, size=0, folder=False):
    body = {"id": item_id, "name": name, "size": size,
            "webUrl": handler.base() + "/Shared%20Documents/" + urllib.parse.quote(name),
            "@microsoft.graph.downloadUrl": handler.base() + "/_api/v2.0/download/" + item_id,
            "parentReference": {"driveId": "D1", "driveType": "business", "id": parent,
                                "path": "/drives/D1/root:/Folder"}}
    if folder:
        body["folder"] = {"childCount": 0}
    return body


def error(handler, status, code, extra=None):
    body = {"error": {"code": code, "message": code}}
    body["error"].update(extra or {})
    handler.reply(status, json.dumps(body))
    return True


def holds(folder, name):
    with LOCK:
        return name in STATE["names"].get(folder, [])


def add_name(folder, name):
    with LOCK:
        STATE["names"].setdefault(folder, []).append(name)


def send_content(handler, item_id, entry, cut):
    size = entry.get("size", 0)
    data = content_bytes(size)
    handler.send_response(200)
    handler.send_header("Content-Type", "application/octet-stream")
    handler.send_header("Content-Length", str(size))
    handler.end_headers()
    if cut is not None:
        handler.wfile.write(data[:cut])
        handler.wfile.flush()
        handler.close_connection = True
    else:
        handler.wfile.write(data)
    return True


def download(handler, transfer, item_id, again):
    entry = (transfer.get("content") or {}).get(item_id)
    if entry is None:
        return error(handler, 404, "itemNotFound")
    cut = entry.get("cut")
    if cut is not None and again and not entry.get("cut_again"):
        cut = None
    return send_content(handler, item_id, entry, cut)


def session_path(rest):
    """<folder id>:/<name>:/createUploadSession -> (folder id, name)."""
    match = re.fullmatch(r"items/([^/:]+):/(.+):/createUploadSession", rest)
    return (match.group(1), match.group(2)) if match else (None, None)


def create_session(handler, body, folder, name):
    request = json.loads(body)
    behaviour = request["item"]["@name.conflictBehavior"]
    if behaviour not in ("fail", "replace"):
        return error(handler, 400, "invalidRequest")
    if behaviour == "fail" and holds(folder, name):
        return error(handler, 409, "nameAlreadyExists")
    with LOCK:
        STATE["serial"] += 1
        sid = "S%d" % STATE["serial"]
        STATE["sessions"][sid] = {"name": name, "folder": folder, "data": bytearray(),
                                  "total": None}
    handler.reply(200, json.dumps({"uploadUrl": handler.base() + "/_api/v2.0/uploads/" + sid,
                                   "expirationDateTime": "2030-01-01T00:00:00Z"}))
    return True


def put_chunk(handler, transfer, sid):
    data = getattr(handler, "raw_body", b"")
    with LOCK:
        STATE["puts"] += 1
        ordinal = STATE["puts"]
        session = STATE["sessions"].get(sid)
    header = handler.headers.get("Content-Range", "")
    entry = {"event": "chunk", "session": sid, "range": header, "length": str(len(data))}
    fault = (transfer.get("chunks") or {}).get(str(ordinal))
    if session is None:
        entry["verdict"] = "no session"
        log(entry)
        return error(handler, 404, "itemNotFound")
    match = RANGE.fullmatch(header)
    verdict = "ok"
    if match is None:
        verdict = "bad grammar"
    else:
        first, last = int(match.group(1)), int(match.group(2))
        complete = None if match.group(3) == "*" else int(match.group(3))
        if last < first or (complete is not None and last >= complete):
            verdict = "bad range"
        elif last - first + 1 != len(data):
            verdict = "length differs"
        elif complete is None or (session["total"] not in (None, complete)):
            verdict = "total differs"
        elif first != len(session["data"]):
            verdict = "not where the session stands"
    entry["verdict"] = verdict
    log(entry)
    if verdict != "ok":
        return error(handler, 400, "invalidRange")
    if fault == "range":
        return error(handler, 416, "invalidRange",
                     {"nextExpectedRanges": ["%d-" % (len(session["data"]) + 1)]})
    if fault is not None:
        if fault == 404:
            with LOCK:
                STATE["sessions"].pop(sid, None)
            return error(handler, 404, "itemNotFound")
        return error(handler, int(fault), "serviceNotAvailable")
    session["total"] = complete
    session["data"] += data
    if len(session["data"]) < complete:
        handler.reply(202, json.dumps({"expirationDateTime": "2030-01-01T00:00:00Z",
                                       "nextExpectedRanges": ["%d-" % len(session["data"])]}))
        return True
    digest = hashlib.sha256(bytes(session["data"])).hexdigest()
    log({"event": "complete", "session": sid, "name": session["name"],
         "folder": session["folder"], "size": str(complete), "sha256": digest})
    with LOCK:
        STATE["sessions"].pop(sid, None)
    add_name(session["folder"], session["name"])
    handler.reply(201, json.dumps(item_json(handler, "U-" + sid, session["name"],
                                            session["folder"], complete)))
    return True


def copy_monitor(handler, transfer):
    answers = transfer.get("copy") or ["completed"]
    with LOCK:
        index = min(STATE["polls"], len(answers) - 1)
        STATE["polls"] += 1
    status = answers[index]
    if status.startswith("failed"):
        body = {"status": "failed"}
        if ":" in status:
            body["error"] = {"code": status.split(":", 1)[1], "message": "copy failed"}
        handler.reply(200, json.dumps(body))
    else:
        handler.reply(200, json.dumps({"status": status, "percentageComplete": 50}))
    return True


def handle(handler, method, url, body):
    transfer = plan(handler)
    path = urllib.parse.unquote(url.path)
    if path.startswith("/_api/v2.0/download/") and method == "GET":
        return download(handler, transfer, path[len("/_api/v2.0/download/"):], True)
    if path == "/_api/v2.0/monitor/copy" and method == "GET":
        return copy_monitor(handler, transfer)
    if path.startswith("/_api/v2.0/uploads/"):
        sid = path[len("/_api/v2.0/uploads/"):]
        if method == "PUT":
            return put_chunk(handler, transfer, sid)
        if method == "DELETE":
            with LOCK:
                known = STATE["sessions"].pop(sid, None) is not None
            log({"event": "cancel", "session": sid, "known": "yes" if known else "no"})
            handler.reply(204, "")
            return True
        return False
    prefix = "/_api/v2.0/drives/"
    if not path.startswith(prefix):
        return False
    drive, _, rest = path[len(prefix):].partition("/")
    if drive not in DRIVES:
        return False
    if method == "POST" and rest.endswith(":/createUploadSession"):
        folder, name = session_path(rest)
        if folder is None:
            return error(handler, 400, "invalidRequest")
        return create_session(handler, body, folder, name)
    if method == "PUT" and rest.endswith(":/content"):
        match = re.fullmatch(r"items/([^/:]+):/(.+):/content", rest)
        if match is None:
            return error(handler, 400, "invalidRequest")
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        behaviour = query.get("@microsoft.graph.conflictBehavior", [""])[0]
        log({"event": "small", "name": match.group(2), "query": url.query,
             "length": str(len(getattr(handler, "raw_body", b"")))})
        if behaviour == "fail" and holds(match.group(1), match.group(2)):
            return error(handler, 409, "nameAlreadyExists")
        add_name(match.group(1), match.group(2))
        handler.reply(201, json.dumps(item_json(handler, "U-SMALL", match.group(2),
                                                match.group(1))))
        return True
    match = re.fullmatch(r"items/([^/:]+)(/children|/copy|/content)?", rest)
    if match is None:
        return False
    item_id, tail = match.group(1), match.group(2)
    if method == "GET" and tail == "/content":
        return download(handler, transfer, item_id, False)
    if method == "GET" and tail is None and item_id in (transfer.get("content") or {}):
        handler.reply(200, json.dumps(item_json(handler, item_id, item_id + ".bin", "I-DOCS")))
        return True
    if method == "POST" and tail == "/children":
        request = json.loads(body)
        log({"event": "create", "folder": item_id, "body": body})
        if holds(item_id, request["name"]):
            return error(handler, 409, "nameAlreadyExists")
        add_name(item_id, request["name"])
        handler.reply(201, json.dumps(item_json(handler, "F-NEW", request["name"], item_id,
                                                folder=True)))
        return True
    if method == "POST" and tail == "/copy":
        request = json.loads(body)
        log({"event": "copy", "item": item_id, "body": body,
             "prefer": handler.headers.get("Prefer", "<absent>")})
        target = request["parentReference"]["id"]
        if holds(target, request.get("name")):
            return error(handler, 409, "nameAlreadyExists")
        headers = {}
        if transfer.get("copy"):
            headers["Location"] = handler.base() + "/_api/v2.0/monitor/copy"
        handler.reply(202, "", headers)
        return True
    if method == "PATCH" and tail is None:
        request = json.loads(body)
        log({"event": "patch", "item": item_id, "body": body})
        name = request.get("name", item_id)
        target = (request.get("parentReference") or {}).get("id")
        if target is not None:
            name = (transfer.get("moving") or {}).get(item_id, name)
            if holds(target, name):
                return error(handler, 409, "nameAlreadyExists")
        else:
            with LOCK:
                for names in STATE["names"].values():
                    if item_id in (transfer.get("named") or {}) and \
                            transfer["named"][item_id] in names:
                        names.remove(transfer["named"][item_id])
                        names.append(name)
        handler.reply(200, json.dumps(item_json(handler, item_id, name, target or "I-DOCS")))
        return True
    if method == "DELETE" and tail is None:
        log({"event": "delete", "item": item_id})
        handler.reply(204, "")
        return True
    return False
