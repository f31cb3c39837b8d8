import subprocess

total = 0
for i in range(1, 201):
    total += len(subprocess.run(["/bin/echo", "hello", str(i)], capture_output=True).stdout)
print(total)
