#!/usr/bin/env python3
"""The drain loop as a user would write it in Python without tapline, for comparison.

Usage: peer_pymodbus.py DEVICE PORT BAUD. Polls the port's count register and copies the
waiting bytes to standard output, 128 at most a pass, until it is terminated.
"""
import sys

from pymodbus.client import ModbusSerialClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer


def main():
    device, port, baud = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    count_register = 0x0306 if port == 0 else 0x0406
    client = ModbusSerialClient(device, framer=ModbusRtuFramer, baudrate=baud, bytesize=8,
                                parity="N", stopbits=2)
    client.connect()
    out = sys.stdout.buffer
    while True:
        reply = client.read_holding_registers(count_register, 1, slave=1)
        if reply.isError() or reply.registers[0] < 2:
            continue
        registers = min(reply.registers[0], 128) // 2
        reply = client.read_holding_registers(count_register + 1, registers, slave=1)
        if reply.isError():
            continue
        out.write(b"".join(r.to_bytes(2, "big") for r in reply.registers))
        out.flush()


if __name__ == "__main__":
    main()
