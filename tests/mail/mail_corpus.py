"""A generated corpus of mails and python's reading of each, for the reader's
corpus test.

  mail_corpus.py make <dir> <count> <seed>
      writes <dir>/NNN.eml (EmailMessage, a few hundred shapes: charsets,
      transfer encodings, address forms, groups, nested multiparts,
      attachments with non-ASCII names, CR LF / LF / CR line ends) and
      <dir>/NNN.facts, python's reading of the written bytes
  mail_corpus.py read <file>
      prints python's reading of one message
  mail_corpus.py viewer <dir>
      writes <dir>/NNN.eml and <dir>/NNN.facts for the viewer's reading: text
      in quoted-printable and Base64 in many charsets and aliases, bytes a
      charset leaves undefined, damaged multiparts, a digest, obsolete
      routes and date forms (see viewer() for the facts it adds)
  mail_corpus.py charsets <file> <parts>
      writes one mail of many small text parts cycling koi8-r, iso-2022-jp,
      euc-kr and big5 (5,200 parts make some 248 KB), as mail programs write
      a long thread of short replies in their own charsets

A reading is one fact a line: a name, a tab, and the value as Base64 of its
UTF-8 (or raw) bytes (the format of mail_oracle.py):
  subject           the Subject (absent when there is none)
  from, to, cc      one per person: display name, LF, address
  date              seconds since 1970
  part              one per leaf part, in text order, then its facts:
  type, filename, cte, cid
                    content type, file name ("" when none), transfer
                    encoding and content id as written ("" when none)
  payload           the body with its transfer encoding decoded
  text              text parts only: the body as text of its charset
  rfcname           after a person: its display name as RFC 2047 reads it,
                    where policy.default reads it otherwise (see below)
  brokenname        after a person: python's writer broke the encoded words
                    of the name (a fragment "=?..." is left in python's
                    reading that the written name does not hold), so that
                    the name has no right reading; its address still counts
  raw               the body as it stands (transfer encoding not decoded)

Python's reading is BytesParser with policy.default; persons come from the
header objects' addresses (groups give their members). policy.default keeps
a blank between two adjacent encoded words of a display name (and so splits
a word that python's own writer spread over two encoded words), which RFC
2047 drops; where its reading differs from that of python's older interface
(getaddresses on the raw field, decode_header and make_header, which drop
the blank), the older reading follows as "rfcname".
"""
import base64
import datetime
import os
import random
import sys
from email import policy
from email.headerregistry import Address, Group
from email.message import EmailMessage
from email.parser import BytesParser
from email.header import decode_header, make_header
from email.utils import format_datetime, getaddresses


def fact(out, name, value):
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    out.append(name + "\t" + base64.b64encode(value).decode("ascii") + "\n")


def rfc_names(msg, kind):
    """address -> display name with RFC 2047's reading of encoded words."""
    names = {}
    for name, addr in getaddresses([str(v) for v in msg.get_all(kind, [])]):
        if "=?" in name and name.isascii():
            try:
                names[addr] = str(make_header(decode_header(name)))
            except Exception:
                pass
    return names


def reading(data, written_names=None):
    """python's reading of the message bytes, as fact lines."""
    msg = BytesParser(policy=policy.default).parsebytes(data)
    legacy = BytesParser(policy=policy.compat32).parsebytes(data)
    out = []
    if msg["Subject"] is not None:
        fact(out, "subject", str(msg["Subject"]))
    for kind in ("From", "To", "Cc"):
        people = []
        for header in msg.get_all(kind, []):
            people += list(header.addresses)
        if kind == "From":
            people = people[:1]
        rfc = rfc_names(legacy, kind)
        for person in people:
            fact(out, kind.lower(), person.display_name + "\n" + person.addr_spec)
            name = rfc.get(person.addr_spec)
            written = (written_names or {}).get(person.addr_spec)
            if written is not None and "=?" not in written and (
                    "=?" in person.display_name or "=?" in (name or "")):
                fact(out, "brokenname", written)
            elif name is not None and name != person.display_name:
                fact(out, "rfcname", name)
    if msg["Date"] is not None and msg["Date"].datetime is not None:
        when = msg["Date"].datetime
        if when.tzinfo is None:
            # A zone python does not know (CEST) leaves the time naive; RFC
            # 5322 (section 4.3) reads such a zone as -0000, UTC.
            when = when.replace(tzinfo=datetime.timezone.utc)
        fact(out, "date", str(int(when.timestamp())))
    for part in msg.walk():
        if part.is_multipart():
            continue
        fact(out, "part", part.get_content_type())
        fact(out, "filename", part.get_filename() or "")
        fact(out, "cte", str(part.get("Content-Transfer-Encoding") or ""))
        fact(out, "cid", str(part.get("Content-ID") or ""))
        fact(out, "payload", part.get_payload(decode=True) or b"")
        raw = part.get_payload(decode=False)
        fact(out, "raw", raw.encode("utf-8", "surrogateescape") if isinstance(raw, str) else b"")
        if part.get_content_maintype() == "text":
            fact(out, "text", part.get_content())
    return "".join(out)


# ---- The generator ----

WORDS = {
    "us-ascii": ["plain", "text", "budget", "meeting", "Re:", "Fwd:", "(draft)", "a,b", "x;y",
                 "\"quoted\"", "50%", "=?not?encoded?=", "under_score", "tab\there"],
    "iso-8859-1": ["caf\u00e9", "na\u00efve", "\u00fcber", "Gr\u00fc\u00dfe", "se\u00f1or",
                   "fa\u00e7ade", "\u00bd"],
    "iso-8859-15": ["\u20ac 12", "\u0160koda", "\u0153uvre", "\u0178vonne", "caf\u00e9"],
    "iso-8859-2": ["\u0159\u00ed\u0161e", "\u0142\u00f3d\u017a", "\u010de\u0161tina",
                   "z\u00e1\u0159\u00ed"],
    "windows-1252": ["\u20ac 5", "\u201cquoted\u201d", "\u2013 dash", "caf\u00e9"],
    "utf-8": ["\u65e5\u672c\u8a9e", "\u0440\u0443\u0441\u0441\u043a\u0438\u0439",
              "\u03b5\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac", "emoji \U0001F600",
              "\u05e2\u05d1\u05e8\u05d9\u05ea", "\u20ac", "caf\u00e9"],
}
CHARSETS = list(WORDS)


def words_of(rng, charset):
    pool = WORDS["us-ascii"] + (WORDS[charset] if charset != "us-ascii" else [])
    return pool


def phrase(rng, charset, count):
    pool = words_of(rng, charset)
    return " ".join(rng.choice(pool) for _ in range(count))


def text_body(rng, charset):
    lines = []
    for _ in range(rng.randrange(1, 12)):
        line = phrase(rng, charset, rng.randrange(0, 14))
        if rng.random() < 0.1:
            line = "From the start of a line, " + line
        if rng.random() < 0.1:
            line = "-- " + line
        if rng.random() < 0.05:
            line = "x" * rng.randrange(70, 200)  # longer than a line may be
        lines.append(line)
    return "\n".join(lines) + ("\n" if rng.random() < 0.8 else "")


NAMES = [
    "Ann Sender", "Doe, John", "O'Brien", "Mr. Smith", "J\u00fcrgen M\u00fcller",
    "\u5c71\u7530 \u592a\u90ce", "Zo\u00eb", "Anne \"Nan\" Lee", "back\\slash", "a<b>c",
    "semi; colon", "colon: name", "(paren) name", "at@sign", "",
    "Jean-Fran\u00e7ois M\u00fcller-L\u00fcdenscheidt de la Grande Maison",
    "\u00c9milie \u00c9tienne \u00c9douard \u00c9lodie \u00c9variste \u00c9glantine",
    "Bj\u00f6rn", "\u0422\u0430\u0442\u044c\u044f\u043d\u0430 \u0418\u0432\u0430\u043d\u043e\u0432\u0430",
    "plain", "A  B",
]


def address(rng, used):
    local = rng.choice(["ann", "bob", "carl.d", "dora+tag", "e_f", "x-y", "o'neil"])
    addr = "%s%d@%s" % (local, len(used), rng.choice(["example.org", "mail.example.com"]))
    name = rng.choice(NAMES)
    used[addr] = name
    return Address(display_name=name, addr_spec=addr)


def persons(rng, used, groups):
    items = [address(rng, used) for _ in range(rng.randrange(1, 4))]
    if groups and rng.random() < 0.25:
        members = [address(rng, used) for _ in range(rng.randrange(0, 3))]
        name = rng.choice(["Friends", "undisclosed-recipients", "Team \u00e9t\u00e9"])
        if not members and not name.isascii():
            # Python's writer folds the ':' and ';' of an empty group with a
            # non-ASCII name into its encoded words: no group is left to read.
            name = "Friends"
        items.insert(rng.randrange(len(items) + 1), Group(name, members))
    return items


FILENAMES = [
    "report.pdf", "r\u00e9sum\u00e9.pdf", "na\u00efve file.bin", "a \"quoted\" name.txt",
    "semi;colon.dat", "\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb.doc",
    "a very long attachment name that python writes in several sections of RFC 2231 "
    "\u00e9\u00e8\u00ea.zip",
    "data", "emoji \U0001F600.png", "percent%20not.txt",
]


def text_part_args(rng):
    charset = rng.choice(CHARSETS)
    body = text_body(rng, charset)
    if charset == "us-ascii":
        cte = rng.choice(["7bit", "quoted-printable", "base64"])
    else:
        cte = rng.choice(["8bit", "quoted-printable", "base64"])
    return body, charset, cte


def set_text(rng, msg, subtype):
    body, charset, cte = text_part_args(rng)
    if subtype == "html":
        body = "<html><body><p>" + body.replace("\n", "<br>\n") + "</p></body></html>\n"
    msg.set_content(body, subtype=subtype, charset=charset, cte=cte)


def add_attachments(rng, msg):
    for _ in range(rng.randrange(1, 4)):
        name = rng.choice(FILENAMES)
        if rng.random() < 0.7:
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 3000)))
            msg.add_attachment(data, maintype=rng.choice(["application", "image"]),
                               subtype=rng.choice(["octet-stream", "png", "pdf"]),
                               filename=name)
        else:
            body, charset, cte = text_part_args(rng)
            msg.add_attachment(body, subtype="plain", charset=charset, cte=cte, filename=name)


def make_message(rng, index):
    msg = EmailMessage()
    used = {}
    if rng.random() < 0.95:
        charset = rng.choice(CHARSETS)
        msg["Subject"] = phrase(rng, charset, rng.randrange(0, 25))
    msg["From"] = address(rng, used)
    msg["To"] = persons(rng, used, True)
    if rng.random() < 0.5:
        msg["Cc"] = persons(rng, used, True)
    zone = datetime.timezone(datetime.timedelta(minutes=rng.choice(
        [-720, -480, -300, -210, 0, 60, 330, 345, 540, 840])))
    when = datetime.datetime(rng.randrange(1995, 2035), rng.randrange(1, 13),
                             rng.randrange(1, 29), rng.randrange(24), rng.randrange(60),
                             rng.randrange(60), tzinfo=zone)
    msg["Date"] = format_datetime(when)

    shape = index % 7
    if shape == 0:
        set_text(rng, msg, "plain")
    elif shape == 1:
        set_text(rng, msg, "html")
    elif shape == 2:
        set_text(rng, msg, "plain")
        html = EmailMessage()
        set_text(rng, html, "html")
        msg.add_alternative(html.get_content(), subtype="html")
    elif shape == 3:
        set_text(rng, msg, "plain")
        add_attachments(rng, msg)
    elif shape == 4:
        set_text(rng, msg, "html")
        for n in range(rng.randrange(1, 3)):
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 2000)))
            msg.add_related(data, "image", "png", cid="<img%d.%d@example.org>" % (index, n))
    else:
        # mixed(alternative(plain, related(html, images)), attachments)
        set_text(rng, msg, "plain")
        msg.add_alternative("<html><body><p>" + phrase(rng, "utf-8", 8) + "</p></body></html>\n",
                            subtype="html")
        html = msg.get_payload()[1]
        for n in range(rng.randrange(0, 3)):
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 1500)))
            html.add_related(data, "image", "jpeg", cid="<n%d.%d@example.org>" % (index, n))
        if shape == 6:
            add_attachments(rng, msg)

    linesep = "\r\n"
    if index % 11 == 5:
        linesep = "\n"
    elif index % 23 == 7:
        linesep = "\r"
    return msg.as_bytes(policy=policy.SMTP.clone(linesep=linesep)), used


def make(folder, count, seed):
    rng = random.Random(int(seed))
    for index in range(int(count)):
        data, used = make_message(rng, index)
        base = os.path.join(folder, "%03d" % index)
        with open(base + ".eml", "wb") as f:
            f.write(data)
        with open(base + ".facts", "w", encoding="ascii") as f:
            f.write(reading(data, used))


# ---- Mails for the viewer's reading ----

# A text in each charset (or alias, as mails name them), with a long line that
# quoted-printable breaks softly.
VIEWER_TEXTS = [
    ("iso-8859-1", "caf\u00e9 na\u00efve \u00fcber Gr\u00fc\u00dfe"),
    ("iso-8859-2", "P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148"),
    ("iso-8859-7", "\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 \u03ba\u03cc\u03c3\u03bc\u03b5"),
    ("iso-8859-15", "\u20ac 12 \u0153uvre \u0160imon"),
    ("iso-8859-16", "\u00een\u021belegere \u0219i \u0219tiin\u021b\u0103 \u20ac"),
    ("windows-1250", "\u017elu\u0165ou\u010dk\u00fd k\u016f\u0148 \u201eu\u201c"),
    ("windows-1251", "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440 \u2116 5"),
    ("windows-1252", "\u201cquoted\u201d \u2013 \u20ac 5 caf\u00e9"),
    ("cp1252", "\u20ac 7 \u2014 na\u00efve"),
    ("windows-1254", "T\u00fcrk\u00e7e \u011f\u00fc\u015f\u0131\u00f6\u00e7"),
    ("koi8-r", "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440"),
    ("koi8-u", "\u041f\u0440\u0438\u0432\u0456\u0442, \u0491\u0430\u043d\u043e\u043a"),
    ("gb2312", "\u7b80\u4f53\u4e2d\u6587\u90ae\u4ef6"),
    ("gbk", "\u4e2d\u6587\u90f5\u4ef6 \u7e41\u9ad4"),
    ("gb18030", "\u7b80\u4f53\u4e2d\u6587 \u20ac"),
    ("big5", "\u7e41\u9ad4\u4e2d\u6587\u6e2c\u8a66"),
    ("euc-jp", "\u65e5\u672c\u8a9e\u306e\u30e1\u30fc\u30eb"),
    ("shift_jis", "\u65e5\u672c\u8a9e\u306e\u30e1\u30fc\u30eb"),
    ("SJIS", "\u30ab\u30bf\u30ab\u30ca\u3068\u6f22\u5b57"),
    ("iso-2022-jp", "\u65e5\u672c\u8a9e\u306e\u30e1\u30fc\u30eb"),
    ("euc-kr", "\ud55c\uad6d\uc5b4 \uba54\uc77c"),
    ("ks_c_5601-1987", "\ud55c\uad6d\uc5b4 \uba54\uc77c"),
    ("utf-8", "\u00dcn\u00efc\u00f6d\u00e9 \u20ac \U0001F600"),
]


def viewer_text(charset, text):
    long_line = " ".join([text] * 8)
    return text + "\nsecond line: " + text + "\n" + long_line + "\n"


def viewer_html(charset, text):
    return ('<html><head><meta charset="%s"></head><body><p>%s</p>\n<p>%s</p></body></html>\n'
            % (charset, text, " ".join([text] * 8)))


def viewer_mail(subject, date="Tue, 01 Dec 2026 10:00:30 +0100"):
    msg = EmailMessage()
    msg["Subject"] = subject
    msg["From"] = "Ann Sender <ann@example.org>"
    msg["To"] = "Bob <bob@example.org>"
    msg["Date"] = date
    return msg


def viewer_alternative(charset, text, plain_cte, html_cte):
    """plain and HTML of one charset, each in its transfer encoding; the
    charset parameter written as the name is given (aliases included)."""
    msg = viewer_mail("%s %s/%s" % (charset, plain_cte, html_cte))
    msg.set_content(viewer_text(charset, text), subtype="plain", charset=charset, cte=plain_cte)
    msg.set_param("charset", charset)
    html = EmailMessage()
    html.set_content(viewer_html(charset, text), subtype="html", charset=charset, cte=html_cte)
    html.set_param("charset", charset)
    msg.make_alternative()
    msg.attach(html)
    return msg.as_bytes(policy=policy.SMTP)


def viewer_bytes(charset, data, cte, subtype="plain"):
    msg = viewer_mail("bytes of %s" % charset)
    msg.set_content(data, maintype="text", subtype=subtype, cte=cte)
    msg.set_param("charset", charset)
    msg.make_mixed()
    return msg.as_bytes(policy=policy.SMTP)


def viewer_cases():
    """(name, message bytes, check): check "same" when ours must read as
    python reads; "children" when our parts are the digest's children (python
    goes on into each message/rfc822); "rfcdate <seconds>" when ours reads
    the date as RFC 5322 reads it, where python reads otherwise."""
    for charset, text in VIEWER_TEXTS:
        yield (charset + " qp/b64", viewer_alternative(charset, text, "quoted-printable", "base64"),
               "same")
        yield (charset + " b64/qp", viewer_alternative(charset, text, "base64", "quoted-printable"),
               "same")
    text = "UTF-16 \u20ac \u65e5\u672c\nline two\n"
    yield ("utf-16 in base64", viewer_bytes("utf-16", text.encode("utf-16"), "base64"), "same")
    yield ("utf-16be in base64", viewer_bytes("utf-16be", text.encode("utf-16-be"), "base64",
                                              "html"), "same")
    # Bytes the charset leaves undefined: one U+FFFD each, the rest as it is.
    yield ("windows-1252 undefined byte",
           viewer_bytes("windows-1252", b"caf\xe9 \x81 \x80 5\n", "quoted-printable"), "same")
    yield ("utf-8 broken sequence",
           viewer_bytes("utf-8", b"caf\xc3 \xe2\x82 ok \xff\n", "base64", "html"), "same")
    yield ("shift_jis undefined byte",
           viewer_bytes("shift_jis", "\u65e5\u672c".encode("shift_jis") + b" \xa0 x\n",
                        "base64"), "same")
    # Quoted-printable as mail programs write it besides python: lower-case
    # escapes, an "=" that starts none.
    head = (b"From: Ann <ann@example.org>\r\nTo: Bob <bob@example.org>\r\n"
            b"Subject: written by hand\r\nMIME-Version: 1.0\r\n")
    yield ("quoted-printable by hand",
           head + b"Content-Type: text/html; charset=\"windows-1252\"\r\n"
           b"Content-Transfer-Encoding: Quoted-Printable\r\n\r\n"
           b"<html><head><meta charset=3D\"windows-1252\"></head><body>=80 5, caf=e9 =\r\n"
           b"soft=ZZ =3d x</body></html>\r\n", "same")
    # A NUL byte is one character of the text, in every way a text is read:
    # the rest of the text follows it.
    nul = b"first line\0\nsecond line\r\n"
    yield ("NUL, no Content-Type", b"Subject: n\r\n\r\n" + nul, "same")
    yield ("NUL, text/plain", b"Subject: n\r\nContent-Type: text/plain\r\n\r\n" + nul, "same")
    yield ("NUL, text/html",
           head + b"Content-Type: text/html\r\n\r\n<p>first line\0</p>\r\n<p>second</p>\r\n",
           "same")
    yield ("NUL, utf-8", viewer_bytes("utf-8", b"caf\xc3\xa9\0 second line\n", "8bit"), "same")
    yield ("NUL, koi8-r in base64",
           viewer_bytes("koi8-r", "\u041f\0\u0440\n".encode("koi8-r"), "base64", "html"), "same")
    # One broken UTF-7 sequence: the base64 run ends at the "-", the rest
    # reads as it is. ISO-2022-JP's shift runs on over a byte it leaves
    # undefined.
    utf7 = b"second +ZeV- line\nthird +ZeVl! line\nfourth line\n"
    yield ("utf-7 broken sequence",
           head + b"Content-Type: text/plain; charset=utf-7\r\n\r\n" +
           utf7.replace(b"\n", b"\r\n"), "same")
    yield ("utf-7 broken sequence in base64", viewer_bytes("utf-7", utf7, "base64"), "same")
    jis = "\u65e5\u672c\u8a9e line\n".encode("iso-2022-jp")
    yield ("iso-2022-jp undefined byte in a shift",
           viewer_bytes("iso-2022-jp", jis[:5] + b"\xff" + jis[5:], "base64"), "same")
    # Parameters in RFC 2231's form, whole and in sections.
    koi8 = "\u041f\u0440\u0438\u0432\u0435\u0442\r\n".encode("koi8-r")
    yield ("charset in RFC 2231 form",
           head + b"Content-Type: text/plain; charset*=us-ascii'en'koi8-r\r\n\r\n" + koi8, "same")
    yield ("charset in RFC 2231 sections",
           head + b"Content-Type: text/html; charset*0*=us-ascii''koi8; charset*1=-r\r\n"
           b"Content-Transfer-Encoding: base64\r\n\r\n" + base64.b64encode(koi8) + b"\r\n",
           "same")
    yield ("boundary in RFC 2231 form",
           head + b"Content-Type: multipart/mixed; boundary*=us-ascii''b1\r\n\r\n"
           b"--b1\r\nContent-Type: text/plain; charset*=''koi8-r\r\n\r\n" + koi8 +
           b"--b1\r\n\r\nsecond\r\n--b1--\r\n", "same")
    # UTF-32 units that are no character, and a last unit cut short.
    units = ("A".encode("utf-32-le") + b"\x00\x00\x11\x00" + b"\x00\xd8\x00\x00" +
             "B\n".encode("utf-32-le") + b"C\x00")
    yield ("utf-32 undefined units", viewer_bytes("utf-32", b"\xff\xfe\x00\x00" + units, "base64"),
           "same")
    yield ("utf-32 big-endian mark",
           viewer_bytes("utf-32", "\ufeffA \u20ac\n".encode("utf-32-be"), "base64", "html"),
           "same")
    yield ("utf-32le undefined units", viewer_bytes("utf-32le", units, "base64"), "same")
    # Damaged multiparts: no boundary, an empty one, a nested one without.
    yield ("multipart without boundary",
           head + b"Content-Type: multipart/mixed\r\n\r\n--BB\r\n\r\nx\r\n--BB--\r\n",
           "same")
    yield ("multipart with an empty boundary",
           head + b"Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n--BB\r\n\r\nx\r\n",
           "same")
    yield ("nested multipart without boundary",
           head + b"Content-Type: multipart/mixed; boundary=BB\r\n\r\n"
           b"--BB\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nfirst\r\n"
           b"--BB\r\nContent-Type: multipart/alternative\r\n\r\n--AA\r\ninner\r\n"
           b"--BB\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
           b"Content-Transfer-Encoding: quoted-printable\r\n\r\nlast caf=E9\r\n--BB--\r\n",
           "same")
    digest = (head + b"Content-Type: multipart/digest; boundary=DD\r\n\r\n"
              b"--DD\r\n\r\nSubject: first\r\n\r\nhello\r\n"
              b"--DD\r\nContent-Type: text/plain\r\n\r\nplain one\r\n"
              b"--DD\r\n\r\nSubject: second\r\n\r\nbye\r\n--DD--\r\n")
    yield ("digest parts without Content-Type", digest, "children")
    yield ("obsolete routes",
           b"To: Ann <@relay.example:ann@example.org>, Bob\r\n <@a.example,@b.example:"
           b"bob@example.org>\r\nCc: <@c.example:carl@example.org>\r\n\r\nx\r\n", "same")
    dates = ["Tue,1 Dec 2026 10:00 +0100", "Tue 1 Dec 2026 10:00:30 +0100",
             "Tue, 1 Dec 26 10:00:30 +0100", "Wed, 1 Dec 99 23:59 -0800",
             "Tue, 1 Dec 2026 10:00 CEST", "1 Dec 2026 10:00:30 a", "Tue, 1 Dec 2026 10:00 UTC",
             "Tue, 31 Feb 2026 10:00 +0000", "Tue, 29 Feb 2028 10:00 +0000",
             "Sun, 29 Feb 2027 10:00 +0000", "Tue, 31 Apr 2026 10:00 +0000",
             "Tue, 1 Dec 2026 24:00 +0000", "Tue, 1 Dec 2026 10:61 +0000"]
    for date in dates:
        yield ("Date: " + date, b"Date: " + date.encode() + b"\r\n\r\nx\r\n", "same")
    # Years of two digits from 50 and of three digits: RFC 5322 counts them
    # from 1900, python from 2000 or not at all.
    for date, year in [("1 Dec 55 10:00 +0000", 1955), ("Tue, 1 Dec 126 10:00 +0000", 2026)]:
        when = datetime.datetime(year, 12, 1, 10, 0, tzinfo=datetime.timezone.utc)
        yield ("Date: " + date, b"Date: " + date.encode() + b"\r\n\r\nx\r\n",
               "rfcdate %d" % int(when.timestamp()))


def viewer(folder):
    for index, (name, data, check) in enumerate(viewer_cases()):
        base = os.path.join(folder, "%03d" % index)
        with open(base + ".eml", "wb") as f:
            f.write(data)
        out = []
        fact(out, "name", name)
        fact(out, "check", check)
        msg = BytesParser(policy=policy.default).parsebytes(data)
        for child in (msg.get_payload() if msg.is_multipart() else []):
            fact(out, "child", child.get_content_type())
        with open(base + ".facts", "w", encoding="ascii") as f:
            f.write("".join(out) + reading(data))


# Short texts in the charsets of a long thread of replies, as the writers'
# mail programs encode them.
MANY_CHARSETS = [
    ("koi8-r", "\u0416"),
    ("iso-2022-jp", "\u65e5"),
    ("euc-kr", "\ud55c"),
    ("big5", "\u4e2d"),
]


def many_charsets(parts):
    out = [b"Subject: Many charsets\nFrom: Ann <ann@example.org>\n"
           b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"]
    for index in range(parts):
        charset, text = MANY_CHARSETS[index % len(MANY_CHARSETS)]
        out.append(b"--b\nContent-Type: text/plain;charset=" + charset.encode() + b"\n\n" +
                   text.encode(charset) + b"\n")
    out.append(b"--b--\n")
    data = b"".join(out)
    # python reads every part back in its charset.
    msg = BytesParser(policy=policy.default).parsebytes(data)
    texts = [part.get_content() for part in msg.iter_parts()]
    assert texts == [MANY_CHARSETS[i % len(MANY_CHARSETS)][1] for i in range(parts)], texts[:4]
    return data


def charsets(path, parts):
    with open(path, "wb") as f:
        f.write(many_charsets(int(parts)))


def read(path):
    with open(path, "rb") as f:
        sys.stdout.write(reading(f.read()))


if __name__ == "__main__":
    {"make": make, "read": read, "viewer": viewer, "charsets": charsets}[sys.argv[1]](*sys.argv[2:])
