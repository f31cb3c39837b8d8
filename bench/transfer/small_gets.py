import os
import urllib.request

url = os.environ["BENCH_URL"] + "/small.txt"
total = 0
for _ in range(500):
    with urllib.request.urlopen(url) as response:
        total += len(response.read())
print(total)
