#!/usr/bin/env python3
"""Values of SipHash-1-3 with zero keys, computed by Python's own hash.

CPython 3.11 and later hash bytes with SipHash-1-3; PYTHONHASHSEED=0 sets
both keys to zero. The empty input is special-cased by CPython (hash 0), so
it is left out. Usage: tools/siphash13_oracle.py (re-runs itself with the
seed set) prints the vectors of the system_util test and the machine
identifier of the analytics test.
"""

import os
import struct
import subprocess
import sys

if os.environ.get("PYTHONHASHSEED") != "0":
    env = dict(os.environ, PYTHONHASHSEED="0")
    sys.exit(subprocess.call([sys.executable, __file__], env=env))

assert sys.hash_info.algorithm == "siphash13", sys.hash_info.algorithm


def siphash13(data: bytes) -> int:
    return hash(data) % 2**64


for n in range(1, 65):
    print(f"{{{n}, 0x{siphash13(bytes(range(n))):016x}ULL}},")


def install_uuid(address: bytes, host: bytes) -> int:
    text = ":".join(f"{b:02X}" for b in address).encode()
    return siphash13(text + b"\xff" + struct.pack("<Q", len(host)) + host)


print(install_uuid(bytes([0x02, 0x42, 0xAC, 0x11, 0x00, 0x02]), b"build-host"))
print(install_uuid(bytes([0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F]), "häst".encode()))
print(install_uuid(bytes([0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F]), b""))
