"""Python's email package as the reference of the mail preparation benchmark.

  mailhtml_bench.py <file>   parse the message with BytesParser(policy.default)
                             and decode every part's content

Prints the seconds the parse and decoding took (the file is read before), the
process's peak resident set and its resident set before the file was read,
both in KiB.
"""
import resource
import sys
import time
from email import policy
from email.parser import BytesParser


def main(path):
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with open(path, "rb") as f:
        data = f.read()
    start = time.perf_counter()
    msg = BytesParser(policy=policy.default).parsebytes(data)
    for part in msg.walk():
        if not part.is_multipart():
            part.get_content()
    took = time.perf_counter() - start
    print(took, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, base)


if __name__ == "__main__":
    main(sys.argv[1])
