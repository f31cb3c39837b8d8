<?php
echo count($_FILES) ? 'received' : 'nothing';
