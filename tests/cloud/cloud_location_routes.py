"""A location folder of the web metadata storage tests: one drive "DLOC"
whose items, their bytes and their times the test lays down, loaded by
tests/cloud/cloud_service.py (handle() runs after the bearer check, and for a
write after the digest check, before the other route modules). Only paths
under /_api/v2.0/drives/DLOC/ and /_api/v2.0/location-uploads/ are answered
here.

Scenario key "location" (a new value starts the drive again from it, which
forgets every upload and delete):

  items  [{"id", "name", "parent", "folder": bool, "text": "<bytes as UTF-8>",
           "path": "<file whose bytes are served>", "created": secs,
           "modified": secs}, ...]
         in listing order; "parent" is the id of the folder holding the item
         (the location folder's own parent need not exist). Times default to
         1700000000 (created) and 1700000100 (modified).
  gone   [folder ids]: GET .../items/<id>/children of these answers 404
         itemNotFound (the folder has vanished), whatever "items" holds.
  names  {"<item id>": "<name>"}: the name an item is listed under instead
         of its "name", for names no real site would hand out ("../x").

Answers on drive DLOC:
  GET  .../root:<path>[:][/]          the item at the path, walked by names
                                      (letter case ignored) from the folders
                                      whose parent is "ROOT-LOC"
  GET  .../items/<id>[/]              the item (any query), or 404 itemNotFound
  GET  .../items/<id>/children        the children of a folder, one page
  GET  .../items/<id>/content         the item's bytes (octet-stream)
  DELETE .../items/<id>               the item is gone (204)
  POST .../items/<folder>:/<name>:/createUploadSession, then PUT of the
       upload URL (/_api/v2.0/location-uploads/<session>) with Content-Range
       chunks; PUT .../items/<folder>:/<name>:/content (an empty file)
An upload onto a name the folder holds (letter case ignored) with conflict
behaviour "replace" keeps that item's id and takes the new bytes; a new name
gets the id "UP-<n>"; "fail" onto a held name answers 409 nameAlreadyExists.
Uploaded items carry the scenario's "now" as both times.

Every completed upload and every delete is appended to
<work dir>/location.jsonl: {"event": "upload", "folder", "name", "id", "size",
"sha256"} or {"event": "delete", "item"} (sizes as decimal texts).
"""
import datetime
import hashlib
import json
import os
import re
import sys
import threading
import time
import urllib.parse

WORK = sys.argv[1]
LOG = os.path.join(WORK, "location.jsonl")
LOCK = threading.Lock()
DRIVE = "DLOC"
STATE = {"base": None, "items": [], "sessions": {}, "serial": 0}
RANGE = re.compile(r"bytes ([0-9]+)-([0-9]+)/([0-9]+)")


def log(entry):
    with open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def iso(seconds):
    return datetime.datetime.fromtimestamp(int(seconds), datetime.timezone.utc) \
        .strftime("%Y-%m-%dT%H:%M:%SZ")


def item_bytes(item):
    if "data" in item:
        return item["data"]
    if "path" in item:
        with open(item["path"], "rb") as f:
            return f.read()
    return item.get("text", "").encode("utf-8")


def sync(plan):
    """The drive as the scenario lays it down, unless it has not changed."""
    location = plan.get("location") or {}
    text = json.dumps(location, sort_keys=True)
    if text != STATE["base"]:
        STATE.update(base=text, sessions={},
                     items=[dict(item) for item in location.get("items", [])])
    return location


def find(item_id):
    for item in STATE["items"]:
        if item["id"] == item_id:
            return item
    return None


def item_json(handler, location, item):
    name = (location.get("names") or {}).get(item["id"], item["name"])
    body = {"id": item["id"], "name": name,
            "createdDateTime": iso(item.get("created", 1700000000)),
            "lastModifiedDateTime": iso(item.get("modified", 1700000100)),
            "webUrl": handler.base() + "/sites/Team/Loc/" + urllib.parse.quote(item["name"]),
            "parentReference": {"driveId": DRIVE, "driveType": "business",
                                "id": item["parent"], "path": "/drives/%s/root:/Loc" % DRIVE}}
    if item.get("folder"):
        body["folder"] = {"childCount": sum(1 for i in STATE["items"]
                                            if i["parent"] == item["id"])}
        body["size"] = 0
    else:
        body["file"] = {}
        body["size"] = len(item_bytes(item))
        body["@microsoft.graph.downloadUrl"] = \
            handler.base() + "/_api/v2.0/drives/%s/items/%s/content" % (DRIVE, item["id"])
    return body


def reply_json(handler, status, value):
    handler.reply(status, json.dumps(value))
    return True


def not_found(handler):
    return reply_json(handler, 404, {"error": {"code": "itemNotFound", "message": "none"}})


def store_upload(handler, folder, name, data):
    """The uploaded bytes as the folder's item of that name."""
    now = handler.plan().get("now", int(time.time()))
    held = next((i for i in STATE["items"]
                 if i["parent"] == folder and i["name"].lower() == name.lower()), None)
    if held is None:
        STATE["serial"] += 1
        held = {"id": "UP-%d" % STATE["serial"], "name": name, "parent": folder}
        STATE["items"].append(held)
    for key in ("text", "path"):
        held.pop(key, None)
    held.update(data=bytes(data), created=now, modified=now)
    log({"event": "upload", "folder": folder, "name": name, "id": held["id"],
         "size": str(len(data)), "sha256": hashlib.sha256(bytes(data)).hexdigest()})
    return held


def conflict(folder, name, behaviour):
    return behaviour != "replace" and any(
        i["parent"] == folder and i["name"].lower() == name.lower() for i in STATE["items"])


def put_chunk(handler, location, sid):
    session = STATE["sessions"].get(sid)
    if session is None:
        return not_found(handler)
    data = getattr(handler, "raw_body", b"")
    match = RANGE.fullmatch(handler.headers.get("Content-Range", ""))
    if match is None or int(match.group(1)) != len(session["data"]) or \
            int(match.group(2)) - int(match.group(1)) + 1 != len(data):
        return reply_json(handler, 400, {"error": {"code": "invalidRange"}})
    session["data"] += data
    complete = int(match.group(3))
    if len(session["data"]) < complete:
        return reply_json(handler, 202, {"nextExpectedRanges": ["%d-" % len(session["data"])]})
    del STATE["sessions"][sid]
    held = store_upload(handler, session["folder"], session["name"], session["data"])
    return reply_json(handler, 201, item_json(handler, location, held))


def origin(handler):
    """The origin the request named: a made-up host mapped to this server
    (a tenant's site) keeps its name, so that the client's bearer goes there."""
    host = handler.headers.get("Host", "")
    if host and not host.startswith("127.0.0.1"):
        return "https://" + host
    return handler.base()


def walk(path):
    """The item at a drive path, or None."""
    parent, item = "ROOT-LOC", None
    for name in [part for part in path.split("/") if part]:
        item = next((i for i in STATE["items"] if i["parent"] == parent and
                     i["name"].lower() == name.lower()), None)
        if item is None:
            return None
        parent = item["id"]
    return item


def drive_route(handler, method, url, body, location, rest):
    match = re.fullmatch(r"root:(/[^:]*)?:?/?", rest)
    if match and method == "GET":
        item = walk(match.group(1) or "")
        return reply_json(handler, 200, item_json(handler, location, item)) if item \
            else not_found(handler)
    match = re.fullmatch(r"items/([^/:]+):/(.+):/(createUploadSession|content)", rest)
    if match:
        folder, name, kind = match.groups()
        parent = find(folder)
        if parent is None or not parent.get("folder"):
            return not_found(handler)
        if kind == "createUploadSession" and method == "POST":
            behaviour = json.loads(body)["item"]["@name.conflictBehavior"]
            if conflict(folder, name, behaviour):
                return reply_json(handler, 409, {"error": {"code": "nameAlreadyExists"}})
            STATE["serial"] += 1
            sid = "LS%d" % STATE["serial"]
            STATE["sessions"][sid] = {"folder": folder, "name": name, "data": bytearray()}
            return reply_json(handler, 200, {
                "uploadUrl": origin(handler) + "/_api/v2.0/location-uploads/" + sid,
                "expirationDateTime": "2030-01-01T00:00:00Z"})
        if kind == "content" and method == "PUT":
            query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            behaviour = query.get("@microsoft.graph.conflictBehavior", ["fail"])[0]
            if conflict(folder, name, behaviour):
                return reply_json(handler, 409, {"error": {"code": "nameAlreadyExists"}})
            held = store_upload(handler, folder, name, getattr(handler, "raw_body", b""))
            return reply_json(handler, 201, item_json(handler, location, held))
        return False
    match = re.fullmatch(r"items/([^/]+?)(/children|/content)?/?", rest)
    if match is None:
        return not_found(handler)
    item_id, tail = match.groups()
    item = find(item_id)
    if method == "GET" and tail == "/children":
        if item_id in location.get("gone", []) or item is None or not item.get("folder"):
            return not_found(handler)
        children = [item_json(handler, location, i) for i in STATE["items"]
                    if i["parent"] == item_id]
        return reply_json(handler, 200, {"value": children})
    if item is None:
        return not_found(handler)
    if method == "GET" and tail == "/content":
        if item.get("folder"):
            return not_found(handler)
        data = item_bytes(item)
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)
        return True
    if method == "GET" and tail is None:
        return reply_json(handler, 200, item_json(handler, location, item))
    if method == "DELETE" and tail is None:
        STATE["items"].remove(item)
        log({"event": "delete", "item": item_id})
        handler.reply(204, "")
        return True
    return False


def handle(handler, method, url, body):
    path = urllib.parse.unquote(url.path)
    prefix = "/_api/v2.0/drives/%s/" % DRIVE
    uploads = "/_api/v2.0/location-uploads/"
    if not path.startswith(prefix) and not path.startswith(uploads):
        return False
    with LOCK:
        location = sync(handler.plan())
        if path.startswith(uploads):
            if method != "PUT":
                return not_found(handler)
            return put_chunk(handler, location, path[len(uploads):])
        return drive_route(handler, method, url, body, location, path[len(prefix):])
