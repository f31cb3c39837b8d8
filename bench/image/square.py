# A 2000x2000 PNG saved as JPEG.
import os
from PIL import Image

folder = os.environ["IMAGE_BENCH_DIR"]
with Image.open(folder + "/square.png") as square:
    square.convert("RGB").save(folder + "/out_py_square.jpg", quality=85)
with Image.open(folder + "/out_py_square.jpg") as out:
    print(f"JPEG {out.width}x{out.height}")
