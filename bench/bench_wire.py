"""Speed of the gateway wire formats, each against its baseline in the same
run.

(a) Frame: encode and decode of 1 KB messages, against struct.pack plus
    concatenation (encode) and struct.unpack_from plus a slice (decode).
(b) DES: encodes of 256 bytes under one key, against a pre-built
    pycryptodome cipher (pad, encrypt, Base64) and against DES.new per call.
(c) Compression: compress and uncompress of 4 KB through each codec, against
    its library called directly; reported as overhead per call.

    PYTHONPATH=. python3 bench/bench_wire.py [--frames N] [--des N] [--codec N] [--repeat R]
"""
import argparse
import base64
import random
import struct

from Crypto.Cipher import DES

from corvane.mod.tradeapi.sdk.common import compress as codecs
from corvane.mod.tradeapi.sdk.common.encryption import EncryptionDesBase64
from corvane.mod.tradeapi.sdk.protogen import envelmsg, loginmsg
from corvane.mod.tradeapi.sdk.protogen.wireframe import decode, encode

from _timing import best_chunk_times


def best_times(runs, n, repeat, chunks=20):
    """Time of n iterations of each named run (`fn(k)` runs k iterations),
    from chunks of n // chunks iterations, each counting with its best of
    `repeat`."""
    size = max(1, n // chunks)
    best = best_chunk_times(runs, repeat, [size] * chunks)
    return {name: sum(ts) * n / (size * chunks) for name, ts in best.items()}


def over(fn, items):
    """fn applied to items in turn, k calls per run."""
    count = len(items)

    def run(k):
        for i in range(k):
            fn(items[i % count])
    return run


def repeat_call(fn, *args):
    def run(k):
        for _ in range(k):
            fn(*args)
    return run


# =============================================================================
# (a) Frame
# =============================================================================

def py_encode(s):
    payload = s.SerializeToString()
    name = s.DESCRIPTOR.full_name.encode("utf-8")
    return struct.pack("<I", len(name) + 1) + name + b"\x00" + payload


def py_decode(s):
    return s[4 + struct.unpack_from("<I", s)[0]:]


def bench_frames(n, repeat):
    msgs = [loginmsg.UserAuthRsp(client_id="c%d" % i, message=bytes([i % 256]) * 1000, client_key=i)
            for i in range(64)]
    assert all(1000 <= m.ByteSize() <= 1024 for m in msgs)
    frames = [encode(m) for m in msgs]
    assert frames == [py_encode(m) for m in msgs]
    assert [decode(f) for f in frames] == [py_decode(f) for f in frames]
    t = best_times({"py encode": over(py_encode, msgs), "encode": over(encode, msgs),
                    "py decode": over(py_decode, frames), "decode": over(decode, frames)}, n, repeat)
    print("(a) frame of 1 KB messages, %d each, best of %d" % (n, repeat))
    for op in ("encode", "decode"):
        print("    %-7s baseline %7.1f ms  native %7.1f ms  ratio %.2fx  (%.0f ns/message native)"
              % (op, t["py " + op] * 1e3, t[op] * 1e3, t["py " + op] / t[op], t[op] / n * 1e9))
    print("    encode copies the payload once, from SerializeToString's bytes into the frame")
    # What encode cannot go below: the serializer itself.
    t = best_times({"serialize": over(lambda m: m.SerializeToString(), msgs), "encode": over(encode, msgs)}, n,
                   repeat)
    print("    ceiling: SerializeToString alone %.1f ms, encode %.1f ms (%.0f ns/message framing)"
          % (t["serialize"] * 1e3, t["encode"] * 1e3, (t["encode"] - t["serialize"]) / n * 1e9))


# =============================================================================
# (b) DES
# =============================================================================

def bench_des(n, repeat):
    key = "corvane8"
    data = bytes(random.Random(1).randrange(256) for _ in range(256))
    cipher = DES.new(key.encode("utf-8"), DES.MODE_ECB)

    def pad(s):
        k = 8 - len(s) % 8
        return s + bytes([k]) * k

    def prebuilt(k):
        enc, b64, p = cipher.encrypt, base64.b64encode, pad
        for _ in range(k):
            b64(enc(p(data)))

    def per_call(k):
        new, ecb, b64, p = DES.new, DES.MODE_ECB, base64.b64encode, pad
        for _ in range(k):
            b64(new(key.encode("utf-8"), ecb).encrypt(p(data)))

    assert EncryptionDesBase64.encode(data, key) == base64.b64encode(cipher.encrypt(pad(data)))
    t = best_times({"prebuilt": prebuilt, "per call": per_call,
                    "native": repeat_call(EncryptionDesBase64.encode, data, key)}, n, repeat)
    print("(b) DES encode of 256 bytes, one key, %d calls, best of %d" % (n, repeat))
    print("    pre-built cipher %7.1f ms  DES.new per call %7.1f ms  native %7.1f ms"
          % (t["prebuilt"] * 1e3, t["per call"] * 1e3, t["native"] * 1e3))
    print("    native / pre-built %.3f  (target <= 1.10)   native / per call %.3f"
          % (t["native"] / t["prebuilt"], t["native"] / t["per call"]))


# =============================================================================
# (c) Compression
# =============================================================================

def bench_codecs(n, repeat):
    import gzip
    import lz4.frame
    import snappy
    rnd = random.Random(2)
    words = [bytes(rnd.randrange(97, 123) for _ in range(rnd.randrange(2, 9))) for _ in range(200)]
    data = b" ".join(rnd.choice(words) for _ in range(2000))[:4096]
    assert len(data) == 4096
    pairs = [
        ("snappy", codecs.SnappyCompress, snappy.compress, snappy.uncompress),
        ("gzip", codecs.GzipCompress, gzip.compress, gzip.decompress),
        ("lz4", codecs.Lz4Compress, lz4.frame.compress, lz4.frame.decompress),
    ]
    print("(c) codecs over 4 KB, %d calls each, best of %d" % (n, repeat))
    for name, cls, lib_c, lib_u in pairs:
        packed = lib_c(data)
        assert cls.uncompress(cls.compress(data)) == data and cls.uncompress(packed) == data

        t = best_times({"lib c": repeat_call(lib_c, data), "c": repeat_call(cls.compress, data),
                        "lib u": repeat_call(lib_u, packed), "u": repeat_call(cls.uncompress, packed)}, n, repeat)
        for op, key in (("compress", "c"), ("uncompress", "u")):
            extra = (t[key] - t["lib " + key]) / n * 1e9
            print("    %-6s %-10s library %8.1f ms  codec %8.1f ms  overhead %+6.0f ns/call  (target < 1000)"
                  % (name, op, t["lib " + key] * 1e3, t[key] * 1e3, extra))


def bench_codec_overhead(n, repeat):
    """The codecs' own cost, with each library function swapped for a
    built-in that returns its bytes argument as it is."""
    import gzip
    import lz4.frame
    import snappy
    data = b"x" * 4096
    targets = [("snappy", snappy, "compress", "uncompress", codecs.SnappyCompress),
               ("gzip", gzip, "compress", "decompress", codecs.GzipCompress),
               ("lz4", lz4.frame, "compress", "decompress", codecs.Lz4Compress)]
    print("    isolated: library functions replaced by bytes(), %d calls" % n)
    for name, mod, c_name, u_name, cls in targets:
        saved = getattr(mod, c_name), getattr(mod, u_name)
        setattr(mod, c_name, bytes)
        setattr(mod, u_name, bytes)
        try:
            assert cls.compress(data) is data
            t = best_times({"lib": repeat_call(bytes, data), "c": repeat_call(cls.compress, data),
                            "u": repeat_call(cls.uncompress, data)}, n, repeat)
        finally:
            setattr(mod, c_name, saved[0])
            setattr(mod, u_name, saved[1])
        print("    %-6s compress %+5.0f ns/call  uncompress %+5.0f ns/call"
              % (name, (t["c"] - t["lib"]) / n * 1e9, (t["u"] - t["lib"]) / n * 1e9))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=1000000, help="messages framed and unframed")
    parser.add_argument("--des", type=int, default=100000, help="DES encodes")
    parser.add_argument("--codec", type=int, default=100000, help="calls per codec operation")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    bench_frames(args.frames, args.repeat)
    bench_des(args.des, args.repeat)
    bench_codecs(args.codec, args.repeat)
    bench_codec_overhead(args.codec, args.repeat)


if __name__ == "__main__":
    main()
