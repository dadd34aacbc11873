"""Listings, search, shared items, permissions, invitations, site users and
mail of the cloud drive client tests, loaded by tests/cloud/cloud_service.py
(handle() runs after the bearer check, and for a write after the digest check,
before cloud_transfer_routes.py and cloud_site_routes.py).

Every POST and PATCH with a JSON content type must carry a body that json.loads
accepts: else 400 {"error":{"code":"invalidRequest"}}. Every path is read
with urllib.parse (percent-decoded once).

Scenario keys (all optional):

  children        {"<folder id>": {"names": [...] or "count": n, "page": n,
                                   "shared": [names]}}
                  GET /_api/v2.0/drives/<d>/items/<id>/children: the folder's
                  items, "page" a page (default 200), each page but the last
                  with "@odata.nextLink" to the next; "count" makes n items
                  named "file00000.txt" on. A folder not listed has none.
  search          {"<folder id>": [names]}: GET .../items/<id>/search(q='<text>')
                  answers the names that contain the text, "page" of the
                  folder's "children" entry (default 200) a page. The literal
                  must be quoted with every inner ' doubled: else 400.
  shared_with_me  [names]: GET /_api/v2.0/drive/sharedWithMe (remote items).
  permissions     {"<item id>": [permission objects]}: GET .../items/<id>/permissions.
  sharepoint_ids  {"listId", "listItemId", "siteUrl", "tenantId"}: the answer of
                  GET <anything>/SharePointIds (default: L-1, 7, {site}, T-1).
  sharing_information  the answer (JSON) of POST .../GetSharingInformation.
  invite_refuse   [addresses]: POST .../invite naming one of them: 400
                  {"error":{"code":"invalidRequest","innerError":{"code":"invalidRecipient"}}}.
                  Otherwise one permission per recipient: id "perm-<address>",
                  roles as asked, "invitation":{"email": address}.
  site_users      {"<filter text>": [site users]}: GET /_api/Web/siteusers; the
                  key "" answers a request without $filter; any other filter
                  answers no results.
  site_users_answer  the body answered by every GET /_api/Web/siteusers instead.
  ensure_users    {"<logonName>": site user}: POST /_api/Web/ensureuser answers
                  {"d": user}; an unknown name 404 {"error":{"code":"userNotFound"}}.
  send_email      [status, body] of POST /_api/SP.Utilities.Utility.SendEmail
                  (default 200 {"d":{"SendEmail":null}}); the body must hold
                  "properties" with "To", "CC" (arrays) and "Subject", "Body".
DELETE .../permissions/<id> answers 204, POST .../UnshareLink 200 {}.
"""
import json
import re
import urllib.parse

WRITES = ("POST", "PUT", "PATCH", "DELETE")
ITEMS = re.compile(r"^/_api/v2\.0/drives/([^/]+)/items/([^/]+)(/.*)?$", re.S)
SEARCH = re.compile(r"^/search\(q='(.*)'\)$", re.S)
DEFAULT_PAGE = 200


def reply_json(handler, status, value):
    handler.reply(status, json.dumps(value))
    return True


def bad_request(handler, message):
    return reply_json(handler, 400, {"error": {"code": "invalidRequest", "message": message}})


def child(drive, folder, index, name, shared):
    item = {"id": "%s-%05d" % (folder, index), "name": name, "size": index,
            "webUrl": "https://example.invalid/%s/%d" % (folder, index),
            "parentReference": {"driveId": drive, "driveType": "business", "id": folder,
                                "path": "/drives/%s/root:/%s" % (drive, folder)}}
    if shared:
        item["shared"] = {"scope": "users"}
    return item


def folder_names(entry):
    if "count" in entry:
        return ["file%05d.txt" % n for n in range(entry["count"])]
    return list(entry.get("names", []))


def paged(handler, url, drive, folder, names, shared, page_size, link_path):
    """One page of the names (with a next link unless it is the last)."""
    query = urllib.parse.parse_qs(url.query)
    start = int(query.get("$skiptoken", ["0"])[0])
    chunk = names[start:start + page_size]
    value = [child(drive, folder, start + n, name, name in shared)
             for n, name in enumerate(chunk)]
    answer = {"value": value}
    if start + page_size < len(names):
        answer["@odata.nextLink"] = handler.fill("{site}") + link_path + \
            "?$skiptoken=%d" % (start + page_size)
    return reply_json(handler, 200, answer)


def items_route(handler, method, url, plan, drive, item, tail):
    children = plan.get("children", {})
    entry = children.get(item, {})
    page_size = entry.get("page", DEFAULT_PAGE)
    if method == "GET" and tail == "/children":
        return paged(handler, url, drive, item, folder_names(entry), set(entry.get("shared", [])),
                     page_size, "/_api/v2.0/drives/%s/items/%s/children" % (drive, item))
    match = SEARCH.match(tail)
    if method == "GET" and match:
        literal = match.group(1)
        if "'" in literal.replace("''", ""):
            return bad_request(handler, "the search literal is not quoted")
        text = literal.replace("''", "'")
        names = [n for n in plan.get("search", {}).get(item, []) if text in n]
        quoted = urllib.parse.quote("search(q='%s')" % literal, safe="")
        return paged(handler, url, drive, item, names, set(), page_size,
                     "/_api/v2.0/drives/%s/items/%s/%s" % (drive, item, quoted))
    if method == "GET" and tail == "/permissions":
        return reply_json(handler, 200, {"value": plan.get("permissions", {}).get(item, [])})
    if method == "DELETE" and tail.startswith("/permissions/"):
        handler.reply(204, "")
        return True
    if method == "POST" and tail == "/invite":
        request = json.loads(handler.body_text)
        addresses = [r["email"] for r in request["recipients"]]
        if any(a in plan.get("invite_refuse", []) for a in addresses):
            return reply_json(handler, 400, {"error": {
                "code": "invalidRequest", "innerError": {"code": "invalidRecipient"}}})
        return reply_json(handler, 200, {"value": [
            {"id": "perm-" + a, "roles": request["roles"], "invitation": {"email": a}}
            for a in addresses]})
    return False


def site_users(handler, url, plan):
    if "site_users_answer" in plan:
        handler.reply(200, plan["site_users_answer"])
        return True
    query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
    wanted = query["$filter"][0] if "$filter" in query else ""
    if wanted and query.get("$select") != ["Id,DisplayName,email,surname,UserPrincipalName,LoginName"]:
        return bad_request(handler, "unexpected $select")
    users = plan.get("site_users", {}).get(wanted, [])
    return reply_json(handler, 200, {"d": {"results": users}})


def send_email(handler, plan):
    request = json.loads(handler.body_text)
    properties = request["properties"]
    if not (isinstance(properties.get("To"), list) and isinstance(properties.get("CC"), list)
            and isinstance(properties.get("Subject"), str) and isinstance(properties.get("Body"), str)):
        return bad_request(handler, "malformed mail")
    status, body = plan.get("send_email", [200, '{"d":{"SendEmail":null}}'])
    handler.reply(status, body)
    return True


def handle(handler, method, url, body):
    handler.body_text = body
    if method in ("POST", "PATCH") and body and \
            handler.headers.get("Content-Type", "").startswith("application/json"):
        try:
            json.loads(body)
        except ValueError:
            return bad_request(handler, "the body is not JSON")
    plan = handler.plan()
    path = urllib.parse.unquote(url.path)
    if method == "GET" and path.endswith("/SharePointIds"):
        ids = {"listId": "L-1", "listItemId": "7", "siteUrl": "{site}", "tenantId": "T-1"}
        ids.update(plan.get("sharepoint_ids", {}))
        return reply_json(handler, 200, {k: handler.fill(v) for k, v in ids.items()})
    match = ITEMS.match(path)
    if match and match.group(3):
        return items_route(handler, method, url, plan, match.group(1), match.group(2),
                           match.group(3))
    if method == "GET" and path == "/_api/v2.0/drive/sharedWithMe":
        if urllib.parse.parse_qs(url.query).get("allowExternal") != ["true"]:
            return bad_request(handler, "allowExternal missing")
        value = [{"remoteItem": child("D-REMOTE", "R", n, name, True)}
                 for n, name in enumerate(plan.get("shared_with_me", []))]
        return reply_json(handler, 200, {"value": value})
    if method == "POST" and path.endswith("/GetSharingInformation"):
        return reply_json(handler, 200, plan.get(
            "sharing_information", {"permissionsInformation": {"links": [], "principals": []}}))
    if method == "POST" and path.endswith("/UnshareLink"):
        return reply_json(handler, 200, {})
    if method == "GET" and path == "/_api/Web/siteusers":
        return site_users(handler, url, plan)
    if method == "POST" and path == "/_api/Web/ensureuser":
        name = json.loads(body)["logonName"]
        user = plan.get("ensure_users", {}).get(name)
        if user is None:
            return reply_json(handler, 404, {"error": {"code": "userNotFound"}})
        return reply_json(handler, 200, {"d": user})
    if method == "POST" and path == "/_api/SP.Utilities.Utility.SendEmail":
        return send_email(handler, plan)
    return False
