"""Python's email package as the mail tests' second reader and writer.

  mail_oracle.py read <file>    parse a message (BytesParser, policy.default)
  mail_oracle.py make <file>    write a message (EmailMessage, policy.SMTP)
  mail_oracle.py header <file> <name> <value>
                                write a one-part message with that header
  mail_oracle.py mail <file> <json>
                                write a message of one text part from a JSON
                                object: the headers "Subject", "From", "To",
                                "Cc" as written (absent ones left out), "html"
                                (true for an HTML body), "body", and the
                                body's "charset" and "cte" (python's choice
                                when absent)
  mail_oracle.py html <dir> <html file> <cid>...
                                write <dir>/message.mht: the HTML of the file
                                with one image part per content id (random
                                bytes, Base64, also written to <dir>/<cid>.bin)

Both print facts, one a line: a name, a tab, and the value as Base64 of its
UTF-8 (or raw) bytes, so that the C++ side needs no JSON reader.
"""
import base64
import sys
from email import policy
from email.message import EmailMessage
from email.parser import BytesParser
from email.utils import format_datetime, getaddresses, parsedate_to_datetime
import datetime


def fact(name, value):
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    sys.stdout.write(name + "\t" + base64.b64encode(value).decode("ascii") + "\n")


def read(path):
    with open(path, "rb") as f:
        msg = BytesParser(policy=policy.default).parse(f)
    defects = [type(d).__name__ for d in msg.defects]
    for name, value in msg.items():
        defects += ["%s:%s" % (name, type(d).__name__) for d in getattr(value, "defects", ())]
    fact("subject", str(msg["Subject"] or ""))
    for name, value in msg.items():
        fact("header", name + ": " + str(value))
    if msg["Date"] is not None:
        when = parsedate_to_datetime(msg["Date"])
        fact("date", str(int(when.timestamp())))
        # The date in local time as a reply quotes it ("Tuesday 1 Dec 2026, 10:00").
        fact("datetext", datetime.datetime.fromtimestamp(when.timestamp())
             .strftime("%A %-d %b %Y, %H:%M"))
    for kind in ("From", "To", "Cc", "Bcc"):
        for name, address in getaddresses(msg.get_all(kind, [])):
            fact(kind.lower(), name + "\n" + address)
    for part in msg.walk():
        defects += [type(d).__name__ for d in part.defects]
        if part.is_multipart():
            fact("multipart", part.get_content_type())
            continue
        fact("type", part.get_content_type())
        fact("charset", part.get_param("charset") or "")
        fact("cid", part.get("Content-Id") or "")
        fact("filename", part.get_filename() or "")
        fact("cte", part.get("Content-Transfer-Encoding") or "")
        fact("payload", part.get_payload(decode=True) or b"")
        raw = part.get_payload(decode=False)
        fact("raw", raw.encode("utf-8", "surrogateescape") if isinstance(raw, str) else b"")
    for d in defects:
        fact("defect", d)


def make(path):
    msg = EmailMessage()
    msg["Subject"] = "Caf\u00e9 au lait"
    msg["From"] = "Ann Sender <ann@example.org>"
    msg["To"] = "Bob <bob@example.org>, Carl Long-Name <carl@example.org>, dora@example.org"
    msg["Cc"] = "Eve <eve@example.org>"
    when = datetime.datetime(2026, 12, 1, 10, 0, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))
    msg["Date"] = format_datetime(when)
    msg.set_content("Plain text \u20ac\n")
    msg.add_alternative("<p>Hello \u20ac</p>\n", subtype="html")
    msg.get_payload()[1].add_related(bytes(range(256)), "image", "png", cid="<img1@example.org>")
    msg.add_attachment(b"\x00\x01 binary \xff" * 40, maintype="application",
                       subtype="octet-stream", filename="data.bin")
    msg.add_attachment("l\u00e4ngerer Text\n" * 20, subtype="plain", charset="iso-8859-1",
                       cte="quoted-printable", filename="notes.txt")
    with open(path, "wb") as f:
        f.write(msg.as_bytes(policy=policy.SMTP))


def header(path, name, value):
    msg = EmailMessage()
    msg[name] = value
    msg.set_content("body\n")
    with open(path, "wb") as f:
        f.write(msg.as_bytes(policy=policy.SMTP))


def mail(path, fields):
    import json
    fields = json.loads(fields)
    msg = EmailMessage()
    for name in ("Subject", "From", "To", "Cc"):
        if name in fields:
            msg[name] = fields[name]
    msg["Date"] = "Tue, 01 Dec 2026 10:00:30 +0100"
    msg.set_content(fields.get("body", ""), subtype="html" if fields.get("html") else "plain",
                    charset=fields.get("charset", "utf-8"), cte=fields.get("cte"))
    # Our reader takes parts only from a multipart message.
    msg.make_mixed()
    with open(path, "wb") as f:
        f.write(msg.as_bytes(policy=policy.SMTP))


def html(folder, html_file, *cids):
    import os
    import random
    with open(html_file, "r", encoding="ascii") as f:
        text = f.read()
    msg = EmailMessage()
    msg["Subject"] = "Pictures"
    msg["From"] = "Ann Sender <ann@example.org>"
    msg["To"] = "Bob <bob@example.org>"
    msg.set_content(text, subtype="html", cte="7bit")
    rng = random.Random(len(cids))
    for cid in cids:
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 3000)))
        with open(os.path.join(folder, cid + ".bin"), "wb") as f:
            f.write(data)
        msg.add_related(data, "image", "png", cid="<" + cid + ">")
    with open(os.path.join(folder, "message.mht"), "wb") as f:
        f.write(msg.as_bytes(policy=policy.SMTP))


if __name__ == "__main__":
    {"read": read, "make": make, "header": header, "mail": mail, "html": html}[sys.argv[1]](*sys.argv[2:])
