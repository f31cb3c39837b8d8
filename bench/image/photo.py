# A 4000x3000 JPEG scaled to 800 wide (Lanczos) and saved as JPEG.
import os
from PIL import Image

folder = os.environ["IMAGE_BENCH_DIR"]
with Image.open(folder + "/photo.jpg") as photo:
    small = photo.resize((800, round(photo.height * 800 / photo.width)), Image.LANCZOS)
    small.save(folder + "/out_py_photo.jpg", quality=85)
with Image.open(folder + "/out_py_photo.jpg") as out:
    print(f"JPEG {out.width}x{out.height}")
