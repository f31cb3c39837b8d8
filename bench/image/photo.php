<?php
// A 4000x3000 JPEG scaled to 800 wide (GD's bicubic, its closest to Lanczos) and saved as JPEG.
$folder = getenv('IMAGE_BENCH_DIR');
$photo = imagecreatefromjpeg("$folder/photo.jpg");
imagesetinterpolation($photo, IMG_BICUBIC);
$small = imagescale($photo, 800, (int) round(imagesy($photo) * 800 / imagesx($photo)));
imagejpeg($small, "$folder/out_php_photo.jpg", 85);
[$width, $height] = getimagesize("$folder/out_php_photo.jpg");
echo "JPEG {$width}x{$height}\n";
