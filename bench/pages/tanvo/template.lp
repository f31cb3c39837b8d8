<!doctype html>
<html><head><title>[var(title = 'Items')][$title]</title></head>
<body><h1>[$title]</h1>
<ul>[loop(20)]<li class="[loop_count % 2 == 0 ? 'even' | 'odd']">item [loop_count]</li>[/loop]</ul>
</body></html>
