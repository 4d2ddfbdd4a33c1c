"""Makes the reference results for the text-form tests. Reads the kind of corpus from standard
input and writes one case a line, fields separated by tabs, texts as hexadecimal UTF-8 (lone
surrogates in their three-byte form), so that any character survives the trip.

Values travel as space-separated tokens: N, T, F, i<decimal>, u<decimal> (above the signed
64-bit range), d<16 hex digits of the IEEE bits>, s<hex of the UTF-8 bytes>, l<count> and its
items, m<count> and its keys and values.
"""

import codecs
import json
import random
import struct
import sys

random.seed(20240511)


def hexed(text):
    return text.encode("utf-8", "surrogatepass").hex()


def lenient(error):
    try:
        return codecs.lookup_error("surrogatepass")(error)
    except UnicodeDecodeError:
        return ("\ufffd", error.end)


def counting(error):
    try:
        return codecs.lookup_error("surrogatepass")(error)
    except UnicodeDecodeError:
        return codecs.lookup_error("surrogateescape")(error)


codecs.register_error("test_lenient", lenient)
codecs.register_error("test_counting", counting)

# Code point ranges where the text forms differ: controls, quotes, backslash, Latin-1, C1,
# surrogates, bidirectional marks and overrides, separators, format characters, private use,
# unassigned, beyond the basic plane.
RANGES = [
    (0x00, 0x1F), (0x20, 0x7E), (0x7F, 0x7F), (0x22, 0x22), (0x27, 0x27), (0x5C, 0x5C),
    (0x80, 0x9F), (0xA0, 0xFF), (0x300, 0x36F), (0x378, 0x379), (0x61C, 0x61C),
    (0x200B, 0x200F), (0x2028, 0x202E), (0x2066, 0x2069), (0x3000, 0x3000), (0x4E00, 0x4E10),
    (0xD800, 0xDFFF), (0xE000, 0xE010), (0xFEFF, 0xFEFF), (0xFFFD, 0xFFFF), (0x10000, 0x1000F),
    (0x1F600, 0x1F64F), (0x1FFFE, 0x1FFFF), (0xE0001, 0xE007F), (0xE01F0, 0xE01FF),
    (0xF0000, 0xF0010), (0x10FFF0, 0x10FFFF),
]


def random_text(max_length=12):
    chars = []
    for _ in range(random.randint(0, max_length)):
        low, high = random.choice(RANGES)
        chars.append(chr(random.randint(low, high)))
    return "".join(chars)


def random_float():
    pick = random.random()
    if pick < 0.4:
        return struct.unpack(">d", random.getrandbits(64).to_bytes(8, "big"))[0]
    if pick < 0.7:
        return round(random.uniform(-1e6, 1e6), random.randint(0, 8))
    if pick < 0.9:
        mantissa = random.choice(["1", "5", "1.5", "9.999", "2.5", "123456789012345678"])
        return float("%se%d" % (mantissa, random.randint(-330, 310)))
    return random.choice([0.0, -0.0, float("nan"), float("inf"), float("-inf"), 5e-324,
                          1.7976931348623157e308, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5])


def random_value(depth=0):
    pick = random.random()
    if depth < 4 and pick < 0.2:
        return [random_value(depth + 1) for _ in range(random.randint(0, 4))]
    if depth < 4 and pick < 0.4:
        return {random_text(6): random_value(depth + 1) for _ in range(random.randint(0, 4))}
    if pick < 0.58:
        return random_text()
    if pick < 0.6:
        # Long runs of plain ASCII with the odd character that needs care.
        return "".join(random.choice(["x" * random.randint(1, 300), random_text(3)])
                       for _ in range(random.randint(1, 20)))
    if pick < 0.7:
        return random.choice([None, True, False])
    if pick < 0.85:
        return random.choice([0, -1, 2**63 - 1, -2**63, 2**64 - 1, 2**63,
                              random.randint(-2**63, 2**64 - 1), random.randint(-1000, 1000)])
    return random_float()


def transport(value, out):
    if value is None:
        out.append("N")
    elif value is True:
        out.append("T")
    elif value is False:
        out.append("F")
    elif isinstance(value, int):
        out.append(("i" if value < 2**63 else "u") + str(value))
    elif isinstance(value, float):
        out.append("d" + struct.pack(">d", value).hex())
    elif isinstance(value, str):
        out.append("s" + hexed(value))
    elif isinstance(value, list):
        out.append("l%d" % len(value))
        for item in value:
            transport(item, out)
    else:
        out.append("m%d" % len(value))
        for key, item in value.items():
            transport(key, out)
            transport(item, out)
    return out


def escaped(char):
    if char == "\r":
        return "\\r"
    code = ord(char)
    if code < 0x100:
        return "\\x%02x" % code
    if code < 0x10000:
        return "\\u%04x" % code
    return "\\U%08x" % code


def main():
    kind = sys.stdin.read().strip()
    lines = []
    if kind == "values":
        for _ in range(3000):
            value = random_value()
            lines.append("\t".join([" ".join(transport(value, [])),
                                    hexed(json.dumps(value)), hexed(repr(value))]))
    elif kind == "floats":
        for _ in range(20000):
            value = random_float()
            lines.append("\t".join([struct.pack(">d", value).hex(), repr(value), json.dumps(value)]))
    elif kind == "bytes":
        alphabet = [0x41, 0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                    0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF]
        for _ in range(5000):
            if random.random() < 0.5:
                data = bytes(random.choice(alphabet) for _ in range(random.randint(0, 10)))
            else:
                data = b"".join(random_text(3).encode("utf-8", "surrogatepass")[:random.randint(0, 12)]
                                for _ in range(random.randint(0, 4)))
            try:
                data.decode("utf-8")
                valid = 1
            except UnicodeDecodeError:
                valid = 0
            lines.append("\t".join([
                data.hex(),
                data.decode("utf-8", "replace").encode("utf-8").hex(),
                hexed(data.decode("utf-8", "test_lenient")),
                str(len(data.decode("utf-8", "test_counting"))),
                str(valid)]))
    elif kind == "characters":
        for code in range(0x110000):
            char = chr(code)
            lines.append("%d\t%s\t%s" % (int(char.isprintable()), hexed(repr(char)), json.dumps(char)))
    elif kind == "visible":
        for _ in range(3000):
            text = random_text(20)
            shown = "".join(c if c in "\n\t" or c.isprintable() else escaped(c) for c in text)
            lines.append(hexed(text) + "\t" + hexed(shown))
    else:
        raise SystemExit("unknown corpus " + kind)
    sys.stdout.write("\n".join(lines) + "\n")


main()
