import os
import shutil
import urllib.request

path = os.path.join(os.environ["TANVO_FILE_ROOT"], "large.out")
with urllib.request.urlopen(os.environ["BENCH_URL"] + "/large.bin") as response, open(path, "wb") as out:
    shutil.copyfileobj(response, out, 1 << 20)
print(os.path.getsize(path))
