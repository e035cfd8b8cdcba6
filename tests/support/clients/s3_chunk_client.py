#!/usr/bin/python3
"""A small S3 client that sends aws-chunked bodies as current SDKs do.

Usage:
  s3_chunk_client.py send HOST:PORT KEY SECRET FORM METHOD TARGET DATAFILE CHUNK [TAMPER]
  s3_chunk_client.py write HOST:PORT KEY SECRET FORM METHOD TARGET DATAFILE CHUNK OUTBODY

FORM is signed, signed-trailer or unsigned-trailer; TARGET the path and
query as sent ("/bk/k?partNumber=1&uploadId=..."), already encoded. The
request goes over TLS (the certificate is not checked) with Expect:
100-continue: the body follows only after "100 Continue", inside HTTP
chunked encoding, with x-amz-decoded-content-length and, in the trailer
forms, an x-amz-checksum-crc32 trailer (signed in the signed form).
TAMPER: "byte" flips a byte of the second chunk's data after signing,
"replay" gives the second chunk the first one's signature.

"send" prints {"status", "etag", "body"} as JSON. "write" signs the request
for now and writes the whole aws-chunked body to OUTBODY, printing the
request's headers as JSON, so a faster sender (curl) can send it.
"""

import base64
import datetime
import hashlib
import hmac
import json
import socket
import ssl
import sys
import urllib.parse
import zlib

EMPTY = hashlib.sha256(b"").hexdigest()
HASHES = {
    "signed": "STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
    "signed-trailer": "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER",
    "unsigned-trailer": "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
}


def hm(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256)


def canonical_query(raw):
    pairs = []
    for piece in raw.split("&") if raw else []:
        name, _, value = piece.partition("=")
        n = urllib.parse.quote(urllib.parse.unquote(name), safe="-_.~")
        v = urllib.parse.quote(urllib.parse.unquote(value), safe="-_.~")
        pairs.append((n, v))
    return "&".join(f"{n}={v}" for n, v in sorted(pairs))


class Signer:
    def __init__(self, host, key, secret, form, method, target, decoded_len):
        now = datetime.datetime.now(datetime.timezone.utc)
        self.date = now.strftime("%Y%m%dT%H%M%SZ")
        day = self.date[:8]
        self.scope = f"{day}/us-east-1/s3/aws4_request"
        k = ("AWS4" + secret).encode()
        for part in (day, "us-east-1", "s3", "aws4_request"):
            k = hmac.new(k, part.encode(), hashlib.sha256).digest()
        self.key = k
        self.form = form
        path, _, query = target.partition("?")
        self.headers = {
            "host": host,
            "content-encoding": "aws-chunked",
            "x-amz-content-sha256": HASHES[form],
            "x-amz-date": self.date,
            "x-amz-decoded-content-length": str(decoded_len),
        }
        if form != "signed":
            self.headers["x-amz-trailer"] = "x-amz-checksum-crc32"
            self.headers["x-amz-sdk-checksum-algorithm"] = "CRC32"
        names = sorted(self.headers)
        canonical = "\n".join([method, path, canonical_query(query),
                               "".join(f"{n}:{self.headers[n]}\n" for n in names), ";".join(names), HASHES[form]])
        sts = "\n".join(["AWS4-HMAC-SHA256", self.date, self.scope, hashlib.sha256(canonical.encode()).hexdigest()])
        self.seed = hm(self.key, sts).hexdigest()
        self.headers["authorization"] = (f"AWS4-HMAC-SHA256 Credential={key}/{self.scope}, "
                                         f"SignedHeaders={';'.join(names)}, Signature={self.seed}")
        self.prev = self.seed

    def chunk(self, data):
        if self.form == "unsigned-trailer":
            return b"%x\r\n" % len(data) + (data + b"\r\n" if data else b"")
        sts = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", self.date, self.scope, self.prev, EMPTY,
                         hashlib.sha256(data).hexdigest()])
        self.prev = hm(self.key, sts).hexdigest()
        return b"%x;chunk-signature=%s\r\n" % (len(data), self.prev.encode()) + (data + b"\r\n" if data else b"")

    def trailer(self, crc):
        if self.form == "signed":
            return b"\r\n"
        line = "x-amz-checksum-crc32:" + base64.b64encode((crc & 0xFFFFFFFF).to_bytes(4, "big")).decode()
        out = line.encode() + b"\r\n"
        if self.form == "signed-trailer":
            sts = "\n".join(["AWS4-HMAC-SHA256-TRAILER", self.date, self.scope, self.prev,
                             hashlib.sha256((line + "\n").encode()).hexdigest()])
            out += b"x-amz-trailer-signature:" + hm(self.key, sts).hexdigest().encode() + b"\r\n"
        return out + b"\r\n"


def pieces(signer, path, chunk, tamper=None):
    """The aws-chunked body, one encoded chunk at a time."""
    crc, first_sig, n = 0, None, 0
    with open(path, "rb") as f:
        while True:
            data = f.read(chunk)
            if not data:
                break
            crc = zlib.crc32(data, crc)
            enc = signer.chunk(data)
            n += 1
            if n == 1 and b"chunk-signature=" in enc:
                first_sig = enc[enc.index(b"=") + 1:enc.index(b"\r\n")]
            if n == 2 and tamper == "byte":
                enc = enc[:-10] + bytes([enc[-10] ^ 1]) + enc[-9:]
            if n == 2 and tamper == "replay":
                enc = enc[:enc.index(b"=") + 1] + first_sig + enc[enc.index(b"\r\n"):]
            yield enc
    yield signer.chunk(b"")
    yield signer.trailer(crc)


def read_head(sock):
    buf = b""
    while b"\r\n\r\n" not in buf:
        got = sock.recv(65536)
        if not got:
            raise RuntimeError("connection closed before an answer: %r" % buf)
        buf += got
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        n, _, v = line.partition(":")
        headers[n.strip().lower()] = v.strip()
    return status, headers, rest


def read_body(sock, headers, rest):
    if "content-length" in headers:
        n = int(headers["content-length"])
        while len(rest) < n:
            got = sock.recv(65536)
            if not got:
                break
            rest += got
        return rest[:n]
    if headers.get("transfer-encoding", "").lower() == "chunked":
        out = b""
        while True:
            while b"\r\n" not in rest:
                rest += sock.recv(65536)
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                return out
            while len(rest) < size + 2:
                rest += sock.recv(65536)
            out += rest[:size]
            rest = rest[size + 2:]
    return rest


def send(hostport, key, secret, form, method, target, datafile, chunk, tamper):
    import os
    host, _, port = hostport.rpartition(":")
    signer = Signer(hostport, key, secret, form, method, target, os.path.getsize(datafile))
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    sock = ctx.wrap_socket(socket.create_connection((host, int(port))), server_hostname=host)
    head = [f"{method} {target} HTTP/1.1"] + [f"{n}: {v}" for n, v in signer.headers.items()]
    head += ["transfer-encoding: chunked", "expect: 100-continue", "user-agent: pelmora-chunk-client"]
    sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode())
    status, headers, rest = read_head(sock)
    if status == 100:
        for enc in pieces(signer, datafile, chunk, tamper):
            sock.sendall(b"%x\r\n" % len(enc) + enc + b"\r\n")
        sock.sendall(b"0\r\n\r\n")
        status, headers, rest = read_head(sock)
    body = read_body(sock, headers, rest)
    sock.close()
    print(json.dumps({"status": status, "etag": headers.get("etag", ""), "body": body.decode("utf-8", "replace")}))


def write(hostport, key, secret, form, method, target, datafile, chunk, outbody):
    import os
    signer = Signer(hostport, key, secret, form, method, target, os.path.getsize(datafile))
    with open(outbody, "wb") as out:
        for enc in pieces(signer, datafile, chunk):
            out.write(enc)
    print(json.dumps(signer.headers))


if __name__ == "__main__":
    a = sys.argv[1:]
    if a[0] == "send":
        send(a[1], a[2], a[3], a[4], a[5], a[6], a[7], int(a[8]), a[9] if len(a) > 9 else None)
    elif a[0] == "write":
        write(a[1], a[2], a[3], a[4], a[5], a[6], a[7], int(a[8]), a[9])
    else:
        sys.exit("unknown command " + a[0])
