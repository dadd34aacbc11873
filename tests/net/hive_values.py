"""Prints the values of one key of a registry-style hive file as JSON.

    hive_values.py <hive.xml> <key name>

The key is the first "regkey" element of that name anywhere in the hive;
one line per value: name, element and text separated by tabs ("regbinary"
texts as the hexadecimal of their Base64-decoded bytes); exit status 3 when
no such key exists. Read with xml.etree, independently of the store's reader.
"""
import base64
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
found = None
for key in root.iter("regkey"):
    if key.get("name") == sys.argv[2]:
        found = key
        break
if found is None:
    sys.exit(3)
for child in found:
    if child.tag == "regkey":
        continue
    text = child.text or ""
    if child.tag == "regbinary":
        text = base64.b64decode(text).hex()
    print("%s\t%s\t%s" % (child.get("name"), child.tag, text))
