#!/usr/bin/env python3
"""Writes the seed corpora under tests/fuzz/corpus/ (run again after a format change)."""
import os, struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def wire(text):
    return text.encode("utf-16-le") + b"\0\0"


def packet(command, args, seq=7, flags=1):
    head = b"TVNP" + struct.pack("<IHHI", seq, command, flags, len(args))
    return head + b"".join(struct.pack("<I", len(a)) for a in args) + b"".join(args)


def raw(c, payload, b2=2, b3=0x80):
    return c.encode() + bytes([b2, b3]) + struct.pack("<I", 8 + len(payload)) + payload


def chunks(data, size):
    out = b""
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        out += bytes([len(piece)]) + piece
    return out


u32 = lambda v: struct.pack("<I", v)
PRINTER = "TAVIK TC-D200"

# engine: chunked connections ([len][bytes]..., 0 ends a connection)
put("engine", "status", chunks(packet(100, [u32(0)]), 7))
put("engine", "open_close", chunks(packet(1, [wire(PRINTER)]) + packet(2, [u32(10)]), 13))
put("engine", "card_job", chunks(packet(1, [wire(PRINTER)]) + packet(202, [u32(10)]) +
                                 packet(205, [u32(10), u32(1)]) + packet(203, [u32(10)]), 31))
put("engine", "version_name", chunks(packet(107, [u32(0)]) + packet(108, [u32(0)]), 255))
put("engine", "verify_password", chunks(packet(3000, [wire("admin"), wire("pelun")]), 40))
put("engine", "cp_frame", chunks(raw("CP", bytes(range(64))), 5))
put("engine", "cc_frames", chunks(raw("CC", b"\x40\x20\x00\x03") + raw("CC", b"\x50\x06"), 9))
put("engine", "two_connections", chunks(packet(100, [u32(0)]), 60) + b"\0" + chunks(raw("CC", b"\x50\x06"), 3))
put("engine", "bad_magic", chunks(b"TVNQ" + bytes(20), 24))
put("engine", "huge_length", chunks(b"TVNP" + struct.pack("<IHHI", 1, 100, 1, 1) + u32(0x7fffffff), 24))

# tvnp: whole buffers
put("tvnp", "status", packet(100, [u32(0)]))
put("tvnp", "text", packet(3000, [wire("admin"), wire("pelun")]))
put("tvnp", "raw", raw("CP", b"abc"))
put("tvnp", "reply", packet(100, [u32(0), u32(5)], flags=2))

# discovery: UTF-16 queries
for i, q in enumerate(["TVNP SDK pc01", "TVNP SPOOL pc02", "TVNP ADMIN pc03", "TVNP OCP x",
                       "TVNP", "HELLO SDK pc"]):
    put("discovery", "q%d" % i, q.encode("utf-16-le") + b"\0\0")

# userfile: [selector][file]
put("userfile", "admin", b"\x00admin:" + b"0123456789ABCDEF0123456789ABCDEF\n")
put("userfile", "two", b"\x04admin:0123456789ABCDEF0123456789ABCDEF\nbob:FEDCBA9876543210FEDCBA9876543210\n")
put("userfile", "odd", b"\x1c:nameless\nlong" + b"x" * 40 + b":AB\nno_colon\n\n")
put("userfile", "system", b"\x01" + bytes(16))
put("userfile", "service", b"\x02" + bytes(range(44)))
put("userfile", "ocp", b"\x03" + bytes(28))

# device_protocol: requests (u32 op, u32 arg, u32 len, data) and replies
req = lambda op, arg, data=b"": struct.pack("<III", op, arg, len(data)) + data
put("device_protocol", "open_ioctl", req(1, 0, b"/dev/usblp0") + req(3, 0x80405001, bytes(64)))
put("device_protocol", "write_read", req(1, 0) + req(5, 0, raw("CP", bytes(8))) + req(4, 64) + req(7, 1))
put("device_protocol", "reply", struct.pack("<qiI", 4, 0, 4) + b"abcd")
put("device_protocol", "command", req(1, 0) + req(3, 0x4004500E, b"\x40\x20\x00\x03") + req(3, 0x8200500F, bytes(512)))


# prn_decode: a small one-panel image with a run-length line
def image(width, height, lines):
    code = b""
    for _ in range(height):
        code += lines
    head = bytearray(20)
    head[0:4] = b"CP\x02\x80"
    head[10] = 0x08
    head[16:18] = struct.pack("<H", height)
    head[18:20] = struct.pack("<H", width)
    body = bytes([0x08, 0, 0, 0]) + struct.pack("<I", len(code)) + code
    total = bytes(head) + body
    return total[:4] + struct.pack("<I", len(total)) + total[8:]


blank_line = bytes(28) + bytes([0x80 | 11, 0])  # header, then a run of 12 zero bytes (guess)
put("prn_decode", "blank_8x2", image(8, 2, blank_line))
put("prn_decode", "header_only", image(16, 0, b""))
put("prn_decode", "garbage", b"CP\x02\x80" + struct.pack("<I", 40) + bytes(32))

# prn_roundtrip: [width lo][width hi][height][samples]
put("prn_roundtrip", "flat", bytes([64, 0, 4]) + bytes([0, 255, 128, 17]))
put("prn_roundtrip", "wide", bytes([0x7c, 0x02, 3]) + bytes(range(256)))
put("prn_roundtrip", "odd", bytes([13, 0, 7, 1, 2, 3, 250, 251]))

# ocp_line: [flags][len][bytes]...
put("ocp_line", "plain", b"\x01" + chunks(b"DrawText 0 10 10 \"a \\\"quoted\\\" text\" 12\r\n", 9))
put("ocp_line", "backspace", b"\x03" + chunks(b"Pa\x08\x7fssword\rnext\n\xff\xfb\x01GetStatus\r\n", 4))
put("ocp_line", "long", b"\x00" + chunks(b"x " * 40 + b"\r\n", 200))

# hex_upload: upload text
put("hex_upload", "image", b"89504E470D0A1A0A\r\n0000000D49484452 zz 0")
put("hex_upload", "mixed", b"deadBEEF 12 3 45 ;")

# ocp_interpreter: [len][bytes]..., 0 starts a new session
script = (b"GetStatus\r\nOpenDevice\r\nInitPage\r\nSetPage 1 0 0\r\n"
          b"DrawLine 0 0 0 100 100 255 0 0 3\r\nDrawRectangle 0 10 10 50 50 0 0 255 1 1\r\n"
          b"DrawText 0 20 20 \"Hello\" 12 0 0 0\r\nDrawBarcode 0 30 30 \"123\" 20 0\r\n"
          b"Print\r\nListImage\r\nListFont\r\nGetID\r\nHelp\r\nexit\r\n")
put("ocp_interpreter", "script", chunks(script, 37))
put("ocp_interpreter", "upload", chunks(b"UploadImage a.png\r\n89504E470D0A1A0A\r\n.\r\nListImage\r\nRemoveImage a.png\r\n", 11))
put("ocp_interpreter", "two_sessions", chunks(b"GetVersion\r\n", 5) + b"\0" + chunks(b"SetEncoding UTF-8\r\nquit\r\n", 64))

# usb_request: [flags][wValue hi][wValue lo][room/40][len][frame data]
login = b"admin\0pelun\0"
put("usb_request", "login_check", bytes([0, 0, 0, 1, len(login)]) + login + bytes([1, 0, 0, 1, 0]))
put("usb_request", "network", bytes([0, 0, 0, 1, len(login)]) + login + bytes([1, 2, 0, 1, 0]) +
    bytes([0, 2, 0, 1, 16]) + bytes([0, 0, 0, 0, 192, 168, 1, 20, 255, 255, 255, 0, 192, 168, 1, 1]))
put("usb_request", "ethernet", bytes([1, 1, 2, 2, 0]))

# card_list: [0 CSV | 1 design][text]
put("card_list", "csv", b"\x00" + open(os.path.join(HERE, "../../tools/cards/examples/staff.csv"), "rb").read())
put("card_list", "csv_quoted", b"\x00name;note\r\n\"a;b\";\"say \"\"hi\"\"\"\r\n\"two\nlines\";x\r\nshort\r\n")
put("card_list", "design", b"\x01" + open(os.path.join(HERE, "../../tools/cards/examples/badge.json"), "rb").read())

# cups_input: [0][print data] or [1][device URI]
front = image(8, 2, blank_line)
back = front[:3] + b"\x01" + front[4:]
put("cups_input", "two_sided", b"\x00" + front + back + front)
put("cups_input", "cut", b"\x00" + front + back[:30])
put("cups_input", "uri", b"\x01tavik://198.18.0.2:11110/?tls=auto&timeout=5")
put("cups_input", "uri_pin", b"\x01tavik://198.18.0.2?pin=SHA256:ab+/0123456789abcdefghijklmnopqrstuvwxyzABC&tls=yes")
