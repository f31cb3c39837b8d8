import os
import tempfile

d = tempfile.mkdtemp()
total = 0
for i in range(1, 2001):
    with open(f"{d}/f{i}", "w") as f:
        f.write(f"content {i}")
for i in range(1, 2001):
    with open(f"{d}/f{i}") as f:
        total += len(f.read())
names = os.listdir(d)
for i in range(1, 2001):
    os.remove(f"{d}/f{i}")
os.rmdir(d)
print(total, len(names))
