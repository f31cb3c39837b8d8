import os
import tempfile

d = tempfile.mkdtemp()
path = f"{d}/lines.txt"
chunk = "".join(f"line of text number {i} padded to look like a log\n" for i in range(1, 1001))
for _ in range(100):
    with open(path, "a") as f:
        f.write(chunk)
lines = chars = 0
with open(path, newline="") as f:
    for line in f:
        lines += 1
        chars += len(line)
total = 0
with open(path, "rb") as f:
    while True:
        piece = f.read(65536)
        if not piece:
            break
        total += len(piece)
os.remove(path)
os.rmdir(d)
print(lines, chars, total)
