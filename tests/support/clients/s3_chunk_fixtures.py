#!/usr/bin/python3
"""Writes the aws-chunked request bodies the payload table reads.

Usage: s3_chunk_fixtures.py <folder>

Each case is <folder>/<name>.body plus one line of <folder>/cases.tsv:
name, payload hash, seed signature, signing key (hex), date, scope,
expected outcome, content length, content SHA-256 (hex).

The chunk signatures are computed here with hmac and hashlib alone, apart
from the gateway's own code, so the table checks the gateway against an
independent signer. AWS's documented example (66,560 bytes of "a", with and
without a signed checksum trailer) carries the signatures AWS published, and
the script checks that it computes the same ones before writing anything.
"""

import hashlib
import hmac
import os
import sys

EMPTY = hashlib.sha256(b"").hexdigest()


def signing_key(secret, day, region="us-east-1"):
    k = ("AWS4" + secret).encode()
    for part in (day, region, "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    return k


class Chain:
    def __init__(self, secret, date, seed):
        self.date = date
        self.scope = date[:8] + "/us-east-1/s3/aws4_request"
        self.key = signing_key(secret, date[:8])
        self.seed = seed

    def sign(self, prev, data):
        sts = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", self.date, self.scope, prev, EMPTY,
                         hashlib.sha256(data).hexdigest()])
        return hmac.new(self.key, sts.encode(), hashlib.sha256).hexdigest()

    def trailer_sig(self, prev, trailer):
        sts = "\n".join(["AWS4-HMAC-SHA256-TRAILER", self.date, self.scope, prev,
                         hashlib.sha256(trailer.encode()).hexdigest()])
        return hmac.new(self.key, sts.encode(), hashlib.sha256).hexdigest()


def seed_of(chain, method, path, headers, payload_hash):
    names = sorted(headers)
    canonical = "\n".join([method, path, "", "".join(f"{n}:{headers[n]}\n" for n in names), ";".join(names),
                           payload_hash])
    sts = "\n".join(["AWS4-HMAC-SHA256", chain.date, chain.scope, hashlib.sha256(canonical.encode()).hexdigest()])
    return hmac.new(chain.key, sts.encode(), hashlib.sha256).hexdigest()


def signed_body(chain, chunks, final_empty_line=True, trailer=None, sigs=None):
    """chunks: the data pieces; the final empty chunk is added. sigs may
    replace the computed signatures (one per chunk, the final one included)."""
    out, prev, used = [], chain.seed, []
    for i, data in enumerate(list(chunks) + [b""]):
        sig = chain.sign(prev, data)
        if sigs and sigs[i] is not None:
            sig = sigs[i]
        used.append(sig)
        out.append(b"%x;chunk-signature=%s\r\n" % (len(data), sig.encode()))
        if data:
            out.append(data + b"\r\n")
        prev = sig
    if trailer is not None:
        for line in trailer:
            out.append(line.encode() + b"\r\n")
    if final_empty_line:
        out.append(b"\r\n")
    return b"".join(out), used


SIGNED = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"
SIGNED_TRAILER = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"
UNSIGNED_TRAILER = "STREAMING-UNSIGNED-PAYLOAD-TRAILER"


def main(folder):
    os.makedirs(folder, exist_ok=True)
    rows = []

    def case(name, payload_hash, chain, body, expect, content):
        with open(os.path.join(folder, name + ".body"), "wb") as f:
            f.write(body)
        rows.append("\t".join([name, payload_hash, chain.seed if chain else "-", chain.key.hex() if chain else "-",
                               chain.date if chain else "-", chain.scope if chain else "-", expect,
                               str(len(content)), hashlib.sha256(content).hexdigest()]))

    # AWS's documented chunked PUT and its variant with a signed trailer.
    aws_secret, aws_date = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20130524T000000Z"
    content = b"a" * 66560
    doc = Chain(aws_secret, aws_date, "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9")
    heads = {"content-encoding": "aws-chunked", "content-length": "66824", "host": "s3.amazonaws.com",
             "x-amz-content-sha256": SIGNED, "x-amz-date": aws_date, "x-amz-decoded-content-length": "66560",
             "x-amz-storage-class": "REDUCED_REDUNDANCY"}
    assert seed_of(doc, "PUT", "/examplebucket/chunkObject.txt", heads, SIGNED) == doc.seed
    body, used = signed_body(doc, [content[:65536], content[65536:]])
    assert used == ["ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648",
                    "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497",
                    "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9"], used
    assert len(body) == 66824
    case("aws-example", SIGNED, doc, body, "ok", content)
    tampered = bytearray(body)
    tampered[len(body) - 200] ^= 0x01  # a byte of the second chunk's data
    case("aws-example-tampered", SIGNED, doc, bytes(tampered), "SignatureDoesNotMatch", content)

    doct = Chain(aws_secret, aws_date, "106e2a8a18243abcf37539882f36619c00e2dfc72633413f02d3b74544bfeb8e")
    heads = {"content-encoding": "aws-chunked", "host": "s3.amazonaws.com", "x-amz-content-sha256": SIGNED_TRAILER,
             "x-amz-date": aws_date, "x-amz-decoded-content-length": "66560",
             "x-amz-storage-class": "REDUCED_REDUNDANCY", "x-amz-trailer": "x-amz-checksum-crc32c"}
    assert seed_of(doct, "PUT", "/examplebucket/chunkObject.txt", heads, SIGNED_TRAILER) == doct.seed
    trailer = "x-amz-checksum-crc32c:sOO8/Q=="
    body, used = signed_body(doct, [content[:65536], content[65536:]], trailer=[trailer, "x-amz-trailer-signature:"
                                                                                 + "d81f82fc3505edab99d459891051a732e8730629a2e4a59689829ca17fe2e435"])
    assert used == ["b474d8862b1487a5145d686f57f013e54db672cee1c953b3010fb58501ef5aa2",
                    "1c1344b170168f8e65b41376b44b20fe354e373826ccbbe2c1d40a8cae51e5c7",
                    "2ca2aba2005185cf7159c6277faf83795951dd77a3a99e6e65d5c9f85863f992"], used
    assert doct.trailer_sig(used[-1], trailer + "\n") == "d81f82fc3505edab99d459891051a732e8730629a2e4a59689829ca17fe2e435"
    case("aws-example-trailer", SIGNED_TRAILER, doct, body, "ok", content)

    # The gateway's own credentials, as the handler tests sign them.
    ours = Chain("s3cr3t", "20240301T120000Z", hashlib.sha256(b"a request's own signature").hexdigest())
    five = b"hello"
    body, _ = signed_body(ours, [five])
    case("five-bytes", SIGNED, ours, body, "ok", five)
    case("five-bytes-changed", SIGNED, ours, body.replace(b"hello", b"hellO"), "SignatureDoesNotMatch", five)
    body, _ = signed_body(ours, [five], final_empty_line=False)
    case("no-empty-line-after-final", SIGNED, ours, body, "ok", five)
    body, used = signed_body(ours, [b"first", b"second"])
    body2, _ = signed_body(ours, [b"first", b"second"], sigs=[None, used[0], None])
    case("replayed-signature", SIGNED, ours, body2, "SignatureDoesNotMatch", b"firstsecond")
    body2, _ = signed_body(ours, [b"first", b"second"], sigs=[None, None, "0" * 64])
    case("final-chunk-signature-wrong", SIGNED, ours, body2, "SignatureDoesNotMatch", b"firstsecond")
    case("chunk-without-signature", SIGNED, ours, b"5\r\nhello\r\n0\r\n\r\n", "SignatureDoesNotMatch", five)
    case("cut-inside-chunk", SIGNED, ours, body[:body.index(b"first") + 3], "IncompleteBody", b"first")
    case("cut-before-final-chunk", SIGNED, ours, body[:body.index(b"second") + 8], "IncompleteBody", b"firstsecond")
    case("cut-inside-header", SIGNED, ours, body[:20], "IncompleteBody", b"")

    big = bytes(range(256)) * (16 * 1024 * 1024 // 256)
    body, _ = signed_body(ours, [big])
    case("chunk-of-16MiB", SIGNED, ours, body, "ok", big)
    over = big + b"!"
    body, _ = signed_body(ours, [over])
    case("chunk-of-16MiB-and-one", SIGNED, ours, body, "InternalError:invalid chunk size", over)

    pad = "5;" + "x" * (4096 - 2 - 2)  # 4096 bytes with its CR LF
    case("header-of-4096", UNSIGNED_TRAILER, None, pad.encode() + b"\r\nhello\r\n0\r\n\r\n", "ok", five)
    case("header-of-4097", UNSIGNED_TRAILER, None, pad.encode() + b"y\r\nhello\r\n0\r\n\r\n",
         "InternalError:malformed chunk header", five)
    case("header-without-cr", UNSIGNED_TRAILER, None, b"5\nhello\r\n0\r\n\r\n", "InternalError:malformed chunk header",
         five)
    case("data-not-terminated", UNSIGNED_TRAILER, None, b"5\r\nhelloXY0\r\n\r\n",
         "InternalError:chunk is not terminated", five)
    for name, size in [("size-not-hex", "5g"), ("size-with-plus", "+5"), ("size-negative", "-5"), ("size-empty", ""),
                       ("size-of-63-hex-digits", "f" * 63)]:
        case(name, UNSIGNED_TRAILER, None, size.encode() + b"\r\nhello\r\n0\r\n\r\n", "InternalError:invalid chunk size",
             five)
    case("size-upper-case-hex", UNSIGNED_TRAILER, None, b"A\r\n0123456789\r\n0\r\n\r\n", "ok", b"0123456789")
    case("unsigned-trailer", UNSIGNED_TRAILER, None, b"3\r\nabc\r\n0\r\nx-amz-checksum-crc32:NSRBwg==\r\n\r\n", "ok",
         b"abc")
    case("unsigned-trailer-cut-in-trailer", UNSIGNED_TRAILER, None, b"3\r\nabc\r\n0\r\nx-amz-checksum-crc32:NS", "ok",
         b"abc")
    case("unsigned-empty", UNSIGNED_TRAILER, None, b"0\r\n\r\n", "ok", b"")

    # The payload hash itself: a whole-body SHA-256, right, wrong, and forms
    # that are no payload hash at all.
    plain = b"plain body"
    good = hashlib.sha256(plain).hexdigest()
    case("sha256-right", good, None, plain, "ok", plain)
    case("sha256-right-upper-case", good.upper(), None, plain, "ok", plain)
    case("sha256-wrong", hashlib.sha256(b"other").hexdigest(), None, plain, "BadDigest", plain)
    case("sha256-of-63-hex-digits", good[:63], None, plain, "InvalidArgument", plain)
    case("unknown-payload-hash", "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD", None, plain, "InvalidArgument", plain)
    case("unsigned-payload", "UNSIGNED-PAYLOAD", None, plain, "ok", plain)

    with open(os.path.join(folder, "cases.tsv"), "w") as f:
        f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
