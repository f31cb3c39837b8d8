<?xml version="1.0"?>
<list>
  <?= 'one' ?>
  [ ]<?rorar ?>[=]
  [null][0]<?RorarScript 'two' ?>
  [return 'r'][1; return 'ignored']
  <?php echo 'markup' ?>
</list>
