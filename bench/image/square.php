<?php
// A 2000x2000 PNG saved as JPEG.
$folder = getenv('IMAGE_BENCH_DIR');
imagejpeg(imagecreatefrompng("$folder/square.png"), "$folder/out_php_square.jpg", 85);
[$width, $height] = getimagesize("$folder/out_php_square.jpg");
echo "JPEG {$width}x{$height}\n";
