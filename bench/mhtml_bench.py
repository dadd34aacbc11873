"""Python's email package as the reference of the MHTML benchmark.

  mhtml_bench.py write <dir>   build the message of the inputs in <dir> with
                               EmailMessage and write it with policy.SMTP
  mhtml_bench.py read <file>   parse a message with BytesParser(policy.default)
                               and walk its parts

Prints the seconds the timed step took (input files are read before it).
"""
import sys
import time
from email import policy
from email.message import EmailMessage
from email.parser import BytesParser


def write(folder):
    def load(name):
        with open(folder + "/" + name, "rb") as f:
            return f.read()
    html, plain = load("body.html").decode(), load("body.txt").decode()
    images = [load("image%d.png" % i) for i in range(4)]
    files = [load("file%d.bin" % i) for i in range(3)]
    start = time.perf_counter()
    msg = EmailMessage()
    msg["Subject"] = "Quarterly report"
    msg["From"] = "Ann Sender <ann@example.org>"
    msg["To"] = "Bob <bob@example.org>, Carl <carl@example.org>"
    msg.set_content(plain)
    msg.add_alternative(html, subtype="html")
    html_part = msg.get_payload()[1]
    for i, image in enumerate(images):
        html_part.add_related(image, "image", "png", cid="<img%d@example.org>" % i)
    for i, data in enumerate(files):
        msg.add_attachment(data, maintype="application", subtype="octet-stream",
                           filename="file%d.bin" % i)
    text = msg.as_bytes(policy=policy.SMTP)
    print(time.perf_counter() - start)
    sys.stderr.write("python message: %d bytes\n" % len(text))


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    start = time.perf_counter()
    msg = BytesParser(policy=policy.default).parsebytes(data)
    for part in msg.walk():
        part.get_content_type()
        part.get_param("charset")
        part.get("Content-Id")
    print(time.perf_counter() - start)


if __name__ == "__main__":
    {"read": read, "write": write}[sys.argv[1]](sys.argv[2])
