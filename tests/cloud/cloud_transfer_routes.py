"""Folders, moves, copies, downloads and uploads of the cloud drive client
tests, loaded by tests/cloud/cloud_service.py (handle() runs after the bearer
check, and for a write after the digest check, before cloud_site_routes.py).
"""


def handle(handler, method, url, body):
    return False
