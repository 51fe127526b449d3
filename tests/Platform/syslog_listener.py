"""Stands in for the system log daemon: binds /dev/log (inside a private mount namespace with a
fresh /dev), runs the given program, and prints every datagram it sent, one per line."""
import socket
import subprocess
import sys

listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
listener.bind("/dev/log")
listener.settimeout(0.5)
program = subprocess.run(sys.argv[1:], check=False)
while True:
    try:
        print(listener.recv(65536).decode("utf-8", "replace"), flush=True)
    except socket.timeout:
        break
sys.exit(program.returncode)
