<?rorar include('/etc/hostname' + decode_url('%00') + '.lp') ?>
