<!doctype html>
<html><head><title><?php $title = 'Items'; echo $title; ?></title></head>
<body><h1><?= $title ?></h1>
<ul><?php for ($i = 1; $i <= 20; $i++): ?><li class="<?= $i % 2 == 0 ? 'even' : 'odd' ?>">item <?= $i ?></li><?php endfor; ?></ul>
</body></html>
