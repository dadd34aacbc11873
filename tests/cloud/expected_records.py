#!/usr/bin/python3
"""Reads a cloud answer with python's json and prints the records the readers
must make of it, one "<record>.<field>=<value>" line each ("<null>" for an
absent text), so that the test compares them with what the readers made.
Dates come from python's datetime.

usage: expected_records.py listing|shared|permissions|permission_users|sharing FILE
"""
import json
import re
import sys
from datetime import datetime, timezone

RESERVED = {"drive", "drives", "item", "items", "root"}


def get(obj, name):
    """Member lookup without regard to letter case; None when absent."""
    if not isinstance(obj, dict):
        return None
    for key, value in obj.items():
        if key.lower() == name.lower():
            return value
    return None


def path(obj, *names):
    for name in names:
        obj = get(obj, name)
    return obj


def text(value):
    return value if isinstance(value, str) else None


def seconds(value):
    if value is None:
        return 0
    value = re.sub(r"\.\d+", "", value).replace("Z", "+00:00")
    moment = datetime.fromisoformat(value)
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=timezone.utc)
    return int(moment.timestamp())


def role(roles):
    if not isinstance(roles, list) or not roles or not isinstance(roles[0], str) or not roles[0]:
        return 0
    return 4 if roles[0].startswith("r") else 6


def read_item(j, reduced=False):
    """The item record as a dict, or the reason it is not made."""
    parent = get(j, "parentReference")
    ident, name = text(get(j, "id")), text(get(j, "name"))
    drive_type = text(get(j, "driveType")) or text(get(parent, "driveType"))
    parent_id, drive, p = (text(get(parent, k)) for k in ("id", "driveId", "path"))
    personal = drive_type == "personal"
    perms = get(j, "permissions")
    perm_count = 0 if reduced or not isinstance(perms, list) else len(perms)
    shared = 0 if reduced else int(get(j, "shared") is not None or perm_count > 1)
    r = dict.fromkeys(["driveId", "driveRootAddress", "pathAddress", "parentAddress",
                       "parentPathAddress", "relativePath"])
    if p is None and personal and drive and ident:
        p = f"/drives/{drive}/items/{ident}:"
    if drive is None:
        if drive_type is None or ident is None:
            return "notfound"
        r["itemAddress"] = "/drive/" + ident
    else:
        if ident is None:
            return "notfound"
        r["driveId"] = drive
        r["driveRootAddress"] = f"/drives/{drive}/root:"
        r["itemAddress"] = f"/drives/{drive}/items/{ident}"
        if p is None:
            if name == "root":
                r["pathAddress"], r["relativePath"] = f"/drives/{drive}/root:", ""
            elif not shared:
                return "notfound"
        else:
            if ":" not in p or name is None:
                return "notfound"
            q = p.split(":", 1)[1]
            if personal:
                r["pathAddress"] = f"{p}/{name}" if parent_id else p
                r["parentPathAddress"] = p
            else:
                r["pathAddress"] = f"/drives/{drive}/root:{q}/{name}"
                r["parentPathAddress"] = f"/drives/{drive}/root:{q}"
            r["relativePath"] = f"{q}/{name}" if parent_id else f"{q}/"
            if parent_id:
                r["parentAddress"] = f"/drives/{drive}/items/{parent_id}"
    checked = path(j, "publication", "checkedOutBy")
    full = not reduced
    r.update({
        "id": ident,
        "name": "/" if name == "root" else (name or ""),
        "webUrl": (full and text(get(j, "webUrl"))) or "",
        "createdBy": (full and text(path(j, "createdBy", "user", "displayName"))) or "",
        "modifiedBy": (full and text(path(j, "lastModifiedBy", "user", "displayName"))) or "",
        "created": seconds(text(get(j, "createdDateTime"))),
        "modified": seconds(text(get(j, "lastModifiedDateTime"))),
        "size": get(j, "size") if full and isinstance(get(j, "size"), int) else 0,
        "isFolder": int(get(j, "folder") is not None),
        "shared": shared,
        "childCount": path(j, "folder", "childCount") or 0,
        "permissionCount": perm_count,
        "remote": 0,
        "checkedOut": int(checked is not None),
        "checkedOutByEmail": text(path(checked, "user", "email")) or "",
        "checkedOutByName": text(path(checked, "user", "displayName")) or "",
    })
    r["modifiedCopy"] = r["modified"]
    if r["name"] in RESERVED:
        return "reserved"
    return r


def emit(prefix, record):
    for key in sorted(record):
        value = record[key]
        print(f"{prefix}.{key}=" + ("<null>" if value is None else str(value)))


def listing(answer):
    array = next((a for a in (get(answer, "children"), get(answer, "value"))
                  if isinstance(a, list)), [])
    items = [read_item(e) for e in array]
    kept = [i for i in items if i != "reserved"]
    assert all(isinstance(i, dict) for i in kept), "a listing element that the readers refuse"
    for n, item in enumerate(kept):
        emit(f"item{n}", item)
    link = get(answer, "user@example.com")
    if link is None:
        link = get(answer, "@odata.nextLink")
    print("count=%d" % len(kept))
    print("next=" + (text(link) or "<null>"))


def shared(answer):
    array = next((a for a in (get(answer, "value"), get(answer, "children"))
                  if isinstance(a, list)), [])
    kept = []
    for entry in array:
        item = read_item(get(entry, "remoteItem"))
        if not isinstance(item, dict):
            continue
        item["remote"] = 1
        if item["pathAddress"] is None and item["driveId"] is not None:
            item["pathAddress"] = f"/drives/{item['driveId']}/root:/{item['name']}"
        kept.append(item)
    for n, item in enumerate(kept):
        emit(f"item{n}", item)
    print("count=%d" % len(kept))


def permissions(answer):
    n = 0
    for entry in get(answer, "value"):
        user = path(entry, "grantedTo", "user")
        if get(entry, "grantedTo") is None:
            continue
        email = (text(get(user, "email")) or text(path(entry, "invitation", "email"))
                 or text(path(entry, "invitation", "invitedBy", "user", "id")))
        emit(f"perm{n}", {"email": email, "userId": text(get(user, "id")),
                          "displayName": text(get(user, "displayName")),
                          "permissionId": text(get(entry, "id")),
                          "role": role(get(entry, "roles"))})
        n += 1
    print("count=%d" % n)


def cut(url, separator):
    return url.split(separator, 1)[0] if url is not None and separator in url else None


def permission_users(answer):
    entries = get(answer, "value")
    for n, entry in enumerate(entries):
        link = text(path(entry, "link", "webUrl"))
        site = cut(link, "/:f:/")
        if site is None:
            site = cut(text(get(entry, "@odata.id")), "/_api")
        emit(f"user{n}", {"reserved": None, "key": text(get(entry, "id")) or "",
                          "loginName": None, "address": text(path(entry, "invitation", "email")),
                          "linkUrl": link, "siteAddress": site, "role": role(get(entry, "roles")),
                          "entryKind": 0, "linkKind": 0, "shareId": None})
    print("count=%d" % len(entries))


def sharing(answer):
    info = get(answer, "permissionsInformation")
    users = []
    for link in get(info, "links"):
        details = get(link, "linkDetails")
        for invitation in get(details, "Invitations"):
            invitee = get(invitation, "invitee")
            email = text(get(invitee, "email"))
            users.append({"reserved": None, "key": email, "address": email,
                          "loginName": text(get(invitee, "loginName")), "linkUrl": None,
                          "siteAddress": None, "role": 0, "entryKind": 0,
                          "linkKind": get(details, "LinkKind"),
                          "shareId": text(get(details, "ShareId"))})
    for entry in get(info, "principals"):
        principal = get(entry, "principal")
        users.append({"reserved": None, "key": text(get(principal, "email")),
                      "address": text(get(principal, "name")),
                      "loginName": text(get(principal, "loginName")), "linkUrl": None,
                      "siteAddress": None, "role": 4 if get(entry, "role") == 1 else 6,
                      "entryKind": 1, "linkKind": 0, "shareId": None})
    for n, user in enumerate(users):
        emit(f"user{n}", user)
    print("count=%d" % len(users))


if __name__ == "__main__":
    with open(sys.argv[2], "rb") as source:
        document = json.loads(source.read())
    {"listing": listing, "shared": shared, "permissions": permissions,
     "permission_users": permission_users, "sharing": sharing}[sys.argv[1]](document)
