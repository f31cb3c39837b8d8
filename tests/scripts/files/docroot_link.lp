<?rorar= directory_list('root/out') ?>
