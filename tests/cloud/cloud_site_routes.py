"""The drive and the sites of the item-address and site-resolution tests,
loaded by tests/cloud/cloud_service.py (handle() runs after the bearer check).

The signed-in user's default drive is "D1" with these items (plain paths):

    /                      ROOT
    /Docs                  I-DOCS   (folder)
    /Docs/A.txt            I-A
    /Sub                   I-SUB    (folder)
    /Sub/B.txt             I-B
    /My Folder             I-MYF    (folder)
    /A b#1%.txt            I-ODD
    /Résumé ü.txt          I-UNI

Every tenant host (the request's "Host") has the site "Team" with three
drives: "DRV-OTHER" for the library "Shared Documents2", "DRV-TEAM" for
"Shared Documents", whose webUrl is percent-encoded as the service writes it,
and "DLOC" for "Access Files", the location drive of
tests/cloud/cloud_location_routes.py (which answers for it); a drive id of
"DRV-TEAM" reads the same items as "D1".

    GET /_api/v2.0/drive                           {"id": "D1"}
    GET /_api/v2.0/drive/root                      the root item
    GET /_api/v2.0/drives/<d>/root                 the root item
    GET /_api/v2.0/drives/<d>/root:<path>          the item at the decoded path
    GET /_api/v2.0/drives/<d>/items/<id>           the item with that id
    GET /_api/v2.0/sites/root:/sites/<name>        {"id": "<host>,<site id>,<web id>"}
    GET /_api/v2.0/sites/<site id>/drives          {"value": [drives]}

An unknown item or site answers 404 {"error":{"code":"itemNotFound"}}.
"""
import json
import urllib.parse

DRIVES = ("D1", "DRV-TEAM")
ITEMS = {
    "": ("ROOT", True),
    "/Docs": ("I-DOCS", True),
    "/Docs/A.txt": ("I-A", False),
    "/Sub": ("I-SUB", True),
    "/Sub/B.txt": ("I-B", False),
    "/My Folder": ("I-MYF", True),
    "/A b#1%.txt": ("I-ODD", False),
    "/Résumé ü.txt": ("I-UNI", False),
}
BY_ID = {value[0]: path for path, value in ITEMS.items()}
SITE_ID = "5e1f0c1a-0000-4000-8000-000000000001"
WEB_ID = "5e1f0c1a-0000-4000-8000-000000000002"


def item_json(drive, path):
    item_id, folder = ITEMS[path]
    if path == "":
        body = {"id": item_id, "name": "root", "root": {},
                "parentReference": {"driveId": drive, "driveType": "business"}}
    else:
        parent, name = path.rsplit("/", 1)
        body = {"id": item_id, "name": name,
                "parentReference": {"driveId": drive, "driveType": "business",
                                    "id": ITEMS[parent][0],
                                    "path": "/drives/%s/root:%s" % (drive, parent)}}
    if folder:
        body["folder"] = {"childCount": 0}
    return body


def not_found(handler):
    handler.reply(404, json.dumps({"error": {"code": "itemNotFound", "message": "none"}}))
    return True


def handle(handler, method, url, body):
    if method != "GET":
        return False
    raw = url.path
    path = urllib.parse.unquote(raw)
    host = handler.headers.get("Host", "").split(":")[0]
    if path in ("/_api/v2.0/drive",):
        handler.reply(200, json.dumps({"id": "D1", "driveType": "business"}))
        return True
    if path == "/_api/v2.0/drive/root":
        handler.reply(200, json.dumps(item_json("D1", "")))
        return True
    prefix = "/_api/v2.0/drives/"
    if path.startswith(prefix):
        rest = path[len(prefix):]
        drive, _, tail = rest.partition("/")
        if drive not in DRIVES:
            return not_found(handler)
        if tail in ("root", "root:"):
            handler.reply(200, json.dumps(item_json(drive, "")))
            return True
        if tail.startswith("root:"):
            wanted = tail[len("root:"):].rstrip("/")
            if wanted not in ITEMS:
                return not_found(handler)
            handler.reply(200, json.dumps(item_json(drive, wanted)))
            return True
        if tail.startswith("items/"):
            # "?$select=" joined to an item's URL comes after a '/'.
            wanted = BY_ID.get(tail[len("items/"):].rstrip("/"))
            if wanted is None:
                return not_found(handler)
            handler.reply(200, json.dumps(item_json(drive, wanted)))
            return True
        return not_found(handler)
    if path.startswith("/_api/v2.0/sites/root:/sites/"):
        if path[len("/_api/v2.0/sites/root:/sites/"):] != "Team":
            return not_found(handler)
        handler.reply(200, json.dumps({"id": "%s,%s,%s" % (host, SITE_ID, WEB_ID),
                                       "name": "Team"}))
        return True
    if path == "/_api/v2.0/sites/%s/drives" % SITE_ID:
        site = "https://%s/sites/Team/" % host
        handler.reply(200, json.dumps({"value": [
            {"id": "DRV-OTHER", "webUrl": site + "Shared%20Documents2"},
            {"id": "DRV-TEAM", "webUrl": site + "Shared%20Documents"},
            {"id": "DLOC", "webUrl": site + "Access%20Files"},
        ]}))
        return True
    return False
